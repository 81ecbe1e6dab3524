// The searchable texts of session journals, kept between searches while each journal's file is unchanged.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.hpp"

namespace morvet {

// A journal's user and assistant messages with text, in file order: their texts lower-cased for the
// search one after another, and their own texts one after another.
struct SearchableJournal {
  FileStamp stamp;
  std::string lowered;
  std::vector<size_t> lowered_starts;  // where each message begins in `lowered`, and one more for the end
  std::string original;
  std::vector<size_t> original_starts;  // the same for `original`

  size_t messages() const { return lowered_starts.empty() ? 0 : lowered_starts.size() - 1; }
  std::string_view original_text(size_t message) const {
    return std::string_view(original).substr(original_starts[message], original_starts[message + 1] - original_starts[message]);
  }
  size_t bytes() const { return lowered.size() + original.size() + 2 * sizeof(size_t) * lowered_starts.size(); }
};

// What the kept journals may hold in all; the least recently searched go first.
inline constexpr size_t kSearchableJournalsBudget = 64u << 20;

// The searchable texts of the session's journal at `path`: the kept ones while the file has the stamp they
// were read with, else read from the journal (and kept within the budget).
std::shared_ptr<const SearchableJournal> searchable_journal(std::string_view session_id, const std::filesystem::path& path);

}  // namespace morvet
