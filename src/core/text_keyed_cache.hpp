// What was last made from a few large texts (a parse of config.toml), kept by the texts' own bytes.
#pragma once
#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvet {

// The readers of one connect (the providers, the route, the MCP servers, each sync's edit) read the same
// config.toml one after another, and a file of megabytes takes a good part of a second to parse: each keeps
// what it made of the text here. Keyed on the text itself, so that no edit is missed whatever its time or
// the file's; a text below `min_text_bytes` is never kept, as it parses faster than it compares. At most
// `capacity` texts are kept, the one kept longest ago going first. Its lock is taken alone (values are
// copied out under it, nothing else runs there), so it is no part of the lock order; a value that shares
// its parse (a shared_ptr) is cheap to hand out.
template <class Value>
class TextKeyedCache {
 public:
  static constexpr size_t kWorthKeepingBytes = 64 * 1024;

  explicit TextKeyedCache(size_t capacity, size_t min_text_bytes = kWorthKeepingBytes)
      : capacity_(capacity == 0 ? 1 : capacity), min_text_bytes_(min_text_bytes) {}
  TextKeyedCache(const TextKeyedCache&) = delete;
  TextKeyedCache& operator=(const TextKeyedCache&) = delete;

  // Whether a text this long is kept at all.
  bool keeps(std::string_view text) const { return text.size() >= min_text_bytes_; }

  // What was kept for `text`, or none.
  std::optional<Value> find(std::string_view text) const {
    if (!keeps(text)) return std::nullopt;
    std::lock_guard<std::mutex> g(mu_);
    for (const Entry& e : entries_)
      if (e.text == text) return e.value;
    return std::nullopt;
  }

  // Keeps `value` for `text`, in place of what was kept for it before.
  void keep(std::string_view text, Value value) {
    if (!keeps(text)) return;
    // The text copied, and what goes let go, outside the lock: a reader of another text waits neither on
    // a megabyte's copy nor on the end of a parse tree.
    std::list<Entry> made;
    made.push_back(Entry{std::string(text), std::move(value)});
    std::list<Entry> gone;
    {
      std::lock_guard<std::mutex> g(mu_);
      take_out_locked(text, gone);
      entries_.splice(entries_.begin(), made);
      if (entries_.size() > capacity_) gone.splice(gone.end(), entries_, std::prev(entries_.end()));
    }
  }

  // Keeps nothing for `text` any more.
  void forget(std::string_view text) {
    if (!keeps(text)) return;
    std::list<Entry> gone;
    std::lock_guard<std::mutex> g(mu_);
    take_out_locked(text, gone);
  }

 private:
  struct Entry {
    std::string text;
    Value value;
  };
  void take_out_locked(std::string_view text, std::list<Entry>& gone) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->text != text) continue;
      gone.splice(gone.end(), entries_, it);
      return;
    }
  }

  const size_t capacity_;
  const size_t min_text_bytes_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // the latest kept first
};

}  // namespace morvet
