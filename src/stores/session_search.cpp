// Searching the stored messages of sessions.
#include "stores/session_search.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "stores/message_journal.hpp"
#include "stores/searchable_journals.hpp"
#include "stores/sessions_index.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Splits UTF-8 text into characters (byte ranges).
std::vector<std::string> utf8_chars(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE2 starts three bytes. A stray continuation byte such as
    // 0x80 falls through to 1, so the loop moves on even in malformed text.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off at the end of the text yields just the bytes that are left.
    len = std::min(len, s.size() - i);
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string join_chars(const std::vector<std::string>& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
  return out;
}

// A character is a space when trim_unicode leaves nothing of it. Each run becomes one plain space,
// including a run at either end.
std::string collapse_space(const std::string& s) {
  std::string out;
  bool in_space = false;
  for (const auto& ch : utf8_chars(s)) {
    bool space = trim_unicode(ch).empty();
    if (space) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += ch;
      in_space = false;
    }
  }
  return out;
}

}  // namespace

void to_json(Json& j, const SessionSearchHit& h) {
  j = Json::object();
  j["id"] = h.id;
  j["title"] = h.title;
  // Left out, not null, when the session has no project.
  if (h.project_id) j["projectId"] = *h.project_id;
  j["snippet"] = h.snippet;
  j["matchCount"] = h.match_count;
  j["updatedAt"] = h.updated_at;
  j["archived"] = h.archived;
}

// The offsets are bytes into `content`, must lie within it (substr throws past the end) and should
// fall on character boundaries; all limits below count characters.
std::string session_search_snippet(const std::string& content, size_t match_byte, size_t match_len) {
  const auto before = utf8_chars(std::string_view(content).substr(0, match_byte));
  const auto match = utf8_chars(std::string_view(content).substr(match_byte, match_len));
  const auto after = utf8_chars(std::string_view(content).substr(match_byte + match_len));
  std::string out;
  const size_t keep_before = std::min<size_t>(before.size(), 48);
  if (before.size() > keep_before) out += "\xE2\x80\xA6";
  out += join_chars(before, before.size() - keep_before, before.size());
  out += join_chars(match, 0, match.size());
  const size_t used = keep_before + match.size();
  // With 48 characters before and a match of 10, used is 58 and 62 may follow. With nothing
  // before, 110 would fit but 64 is the cap. A match of 80 after 48 leaves 0.
  const size_t room = used >= 120 ? 0 : std::min<size_t>(120 - used, 64);
  out += join_chars(after, 0, room);
  if (after.size() > room) out += "\xE2\x80\xA6";
  out = collapse_space(out);
  auto chars = utf8_chars(out);
  // The two ellipses are not counted in `used`, so 48 + 10 + 62 can reach 122, and a long match
  // can go further. Cutting to 119 plus an ellipsis gives exactly 120.
  if (chars.size() > 120) out = join_chars(chars, 0, 119) + "\xE2\x80\xA6";
  return out;
}

std::vector<SessionSearchHit> search_session_messages(const std::string& query, uint32_t limit) {
  std::vector<SessionSearchHit> hits;
  const std::string q = lower_for_search(trim_unicode(query)).text;
  if (q.empty()) return hits;
  limit = std::clamp<uint32_t>(limit, 1, 50);
  // Built once for all journals. It keeps iterators into `q`, which must therefore stay alive and
  // unchanged.
  const std::boyer_moore_horspool_searcher searcher(q.begin(), q.end());
  auto index = load_sessions_index();
  size_t walked = 0;
  for (const auto& meta : index) {
    // Archived and skipped sessions count as walked too, so the bound is on index entries, not on
    // journals read.
    if (walked++ >= kSessionSearchWalk || hits.size() >= limit) break;
    if (meta.archived) continue;
    auto path = messages_path(meta.id);
    if (!path) continue;
    std::error_code ec;
    // On an error file_size returns the largest value, so a journal that vanishes in between is
    // skipped as too big.
    if (!fs::is_regular_file(*path, ec) || fs::file_size(*path, ec) > kSessionSearchMaxJournal) continue;
    // This shared pointer keeps the texts alive for the views taken below.
    const auto journal = searchable_journal(meta.id, *path);
    const std::string_view text = journal->lowered;
    const auto& starts = journal->lowered_starts;
    SessionSearchHit hit;
    bool found = false;
    // One scan over all messages' lowered texts; a match counts only inside one message, and each
    // message counts once, so the scan goes on at the next message after a match.
    size_t from = 0;
    while (from < text.size()) {
      const auto at = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), searcher);
      if (at == text.end()) break;
      const size_t pos = static_cast<size_t>(at - text.begin());
      // The last start not beyond `pos` names the message: with starts 0, 5, 9 and pos 5,
      // upper_bound gives index 2, so message 1.
      const size_t message = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
      // Set before the check, so a match that crosses into the next message also moves on. With
      // starts 0, 5, 9, a 3-byte query at 3 ends at 6, past 5; the scan resumes at 5.
      from = starts[message + 1];
      if (pos + q.size() > from) continue;
      if (hit.match_count < UINT32_MAX) ++hit.match_count;
      if (!found) {
        const std::string content(journal->original_text(message));
        // Lowering can change byte lengths, so the match's place is mapped back to the original
        // text. Only the first matching message needs this, as it alone supplies the snippet.
        const LoweredText lower = lower_for_search(content);
        const auto [start, end] = original_range(lower, content, pos - starts[message], q.size());
        hit.snippet = session_search_snippet(content, start, end - start);
        found = true;
      }
    }
    if (!found) continue;
    hit.id = meta.id;
    hit.title = meta.title;
    hit.project_id = meta.projectId;
    hit.updated_at = format_rfc3339_utc(meta.updatedAt);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace morvet
