// The searchable texts of session journals, kept by file stamp within a memory budget.
#include "stores/searchable_journals.hpp"

#include <list>
#include <mutex>
#include <unordered_map>

#include "stores/message_journal.hpp"
#include "stores/search_lowering.hpp"

namespace morvet {

namespace {

struct SearchableKept {
  std::string path;
  std::shared_ptr<const SearchableJournal> journal;
};

// Most recently searched first; `g_searchable_at` finds an entry by its path.
std::mutex g_searchable_mu;
std::list<SearchableKept> g_searchable;
std::unordered_map<std::string, std::list<SearchableKept>::iterator> g_searchable_at;
size_t g_searchable_bytes = 0;

void searchable_drop(std::list<SearchableKept>::iterator it) {
  g_searchable_bytes -= it->journal->bytes();
  g_searchable_at.erase(it->path);
  g_searchable.erase(it);
}

std::shared_ptr<const SearchableJournal> searchable_read(std::string_view session_id, const FileStamp& stamp) {
  auto j = std::make_shared<SearchableJournal>();
  j->stamp = stamp;
  for (const auto& m : load_messages(session_id)) {
    if ((m.role != "user" && m.role != "assistant") || m.content.empty()) continue;
    j->lowered_starts.push_back(j->lowered.size());
    j->original_starts.push_back(j->original.size());
    j->lowered += lower_for_search(m.content).text;
    j->original += m.content;
  }
  j->lowered_starts.push_back(j->lowered.size());
  j->original_starts.push_back(j->original.size());
  j->lowered.shrink_to_fit();
  j->original.shrink_to_fit();
  return j;
}

}  // namespace

std::shared_ptr<const SearchableJournal> searchable_journal(std::string_view session_id, const std::filesystem::path& path) {
  const std::string key = path.lexically_normal().string();
  // Stamped before the read: a change made while reading gives another stamp and so a fresh read next time.
  const FileStamp stamp = file_stamp(path);
  {
    std::lock_guard<std::mutex> g(g_searchable_mu);
    if (auto at = g_searchable_at.find(key); at != g_searchable_at.end()) {
      if (at->second->journal->stamp == stamp && stamp.exists) {
        g_searchable.splice(g_searchable.begin(), g_searchable, at->second);
        return at->second->journal;
      }
      searchable_drop(at->second);
    }
  }
  auto journal = searchable_read(session_id, stamp);
  if (!stamp.exists || journal->bytes() > kSearchableJournalsBudget) return journal;
  std::lock_guard<std::mutex> g(g_searchable_mu);
  // Another search may have read the same journal meanwhile: the one read last stays.
  if (auto at = g_searchable_at.find(key); at != g_searchable_at.end()) searchable_drop(at->second);
  g_searchable.push_front(SearchableKept{key, journal});
  g_searchable_at.emplace(key, g_searchable.begin());
  g_searchable_bytes += journal->bytes();
  while (g_searchable_bytes > kSearchableJournalsBudget) searchable_drop(std::prev(g_searchable.end()));
  return journal;
}

}  // namespace morvet
