// Blob pulls from side-browser pages, chunk by chunk, into a staging file that grows as chunks arrive.
#include "side_browser/blob_pull.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/base64.hpp"
#include "core/errno_text.hpp"
#include "core/json.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "side_browser/downloads.hpp"
#include "side_browser/page_script.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Brings a base64 payload held by a page into a file the user chooses. queue_blob_pull checks the
// size, claims an in-flight key and starts a thread; that thread evaluates one script per chunk,
// decodes each answer into a staging file, and opens the save dialog only once the whole payload
// is there. The key stays claimed while the pull runs, so a second request for the same label and
// id is turned away. The pulling thread releases it before it reports the outcome.
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One quad; `final` allows padding, which must leave the unused bits zero.
Status decode_quad(std::string_view q, bool final, uint64_t offset, std::string& out) {
  int v[4];
  int pad = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(q[i]);
    // Padding can stand only in the third or fourth place. Once one "=" is seen, another symbol
    // after it fails the test below, so "QQ=A" is refused.
    if (c == '=' && final && i >= 2) {
      v[i] = 0;
      ++pad;
      continue;
    }
    if (pad > 0 || (v[i] = base64_symbol_value(c)) < 0)
      return fail(fmt::format("invalid symbol {} at offset {}", static_cast<int>(c), offset + i));
  }
  const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  // The bits that padding discards must be zero. "QQ==" has v[1] = 16, whose low four bits are 0,
  // and yields the one byte 0x41; "QR==" has v[1] = 17 and fails at offset 1 of the quad.
  if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF)))
    return fail(fmt::format("invalid last symbol at offset {}", offset + 3 - pad));
  out.push_back(static_cast<char>(n >> 16));
  if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
  if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  return {};
}

// The chunk script: the characters start..end of the page's payload, or "" when it is not there.
std::string chunk_script(const std::string& id_literal, uint64_t start, uint64_t end) {
  // The id goes in as it stands, so it must already be a quoted script literal; pull_blob_download
  // passes a JSON dump. Doubled braces are fmt's escape for single ones.
  return fmt::format(
      "(function(){{try{{var d=window.__zivoSbdlData;var s=d&&d[{0}];"
      "if(typeof s!=='string')return '';return s.substring({1},{2});}}catch(e){{return '';}}}})()",
      id_literal, start, end);
}

// The chunk text of one evaluation's answer, "" for none.
std::string chunk_text(const std::string& raw) {
  const std::string_view t = trim_unicode(raw);
  if (t.empty() || t == "undefined" || t == "null") return {};
  auto parsed = parse_json_or_discarded(t);
  // A JSON string loses its quotes and escapes in the parse. Other text is used as it is, less any
  // quotes at its ends.
  if (parsed.is_string()) return parsed.get<std::string>();
  std::string_view s = t;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// The pull up to the chosen path; "cancelled" when the dialog was dismissed.
Result<fs::path> pull_into_place(const BlobPullJob& job, const std::string& id_literal) {
  std::error_code ec;
  // An error here is not looked at; a folder that could not be made shows up as the fopen failure
  // below.
  fs::create_directories(side_browser_staging_dir(), ec);
  const fs::path staging = staging_file_path(job.file_name + ".part");
  // Removes the staging file on every return after this point. Once the move has succeeded there
  // is nothing left to remove, and the error is ignored.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove(p, e);
    }
  } cleanup{staging};
  FILE* f = std::fopen(staging.c_str(), "wbe");
  if (f == nullptr) return fail("create: " + errno_text(errno));
  Base64StreamDecoder decoder;
  uint64_t decoded = 0;
  std::string bytes;
  Status outcome;
  bool reached_end = false;
  // With a chunk size of 524288, a payload of 1000000 characters is read as 0..524288 and
  // 524288..1000000; the second range reaches b64_len and is fed as the last piece.
  for (uint64_t start = 0; start < job.b64_len && outcome; start += kBlobChunkChars) {
    const uint64_t end = std::min(start + kBlobChunkChars, job.b64_len);
    auto raw = eval_side_browser_script(*job.shell, job.label, chunk_script(id_literal, start, end));
    if (!raw) {
      outcome = fail(raw.error());
      break;
    }
    const std::string chunk = chunk_text(*raw);
    // An empty answer inside the range means the payload is gone or unreadable, so the pull stops
    // rather than save a shortened file.
    if (chunk.empty()) {
      outcome = fail(fmt::format("empty chunk at {}..{} (raw starts {})", start, end, utf8_first_chars(*raw, 48)));
      break;
    }
    bytes.clear();
    const bool last = end >= job.b64_len;
    if (auto st = decoder.feed(chunk, last, bytes); !st) {
      outcome = fail("base64: " + st.error());
      break;
    }
    decoded += bytes.size();
    // Checked before the write, so the staging file does not grow past the limit.
    if (decoded > kMaxDownloadBytes) {
      outcome = fail("too large");
      break;
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      outcome = fail("write: " + errno_text(errno));
      break;
    }
    reached_end = last;
  }
  // All the bytes have been handed to the staging stream, so the page's copy is dropped before the
  // dialog opens. After an earlier failure, fail_side_browser_download drops it instead, using the
  // id it is given.
  if (reached_end) {
    (void)eval_side_browser_script(*job.shell, job.label,
                                   "(function(){try{delete window.__zivoSbdlData[" + id_literal + "];}catch(e){}})()");
  }
  // fclose flushes buffered bytes, so a full disk may first show here. An earlier failure keeps
  // its own message, and the file must be closed before it is moved.
  if (std::fclose(f) != 0 && outcome) outcome = fail("write: " + errno_text(errno));
  if (!outcome) return fail(outcome.error());
  if (decoded == 0) return fail("empty payload");
  auto chosen = choose_download_path(*job.shell, job.label, job.file_name);
  // pull_blob_download compares this exact text to tell a dismissed dialog from a failure, so the
  // two must change together.
  if (!chosen) return fail("cancelled");
  create_parent_folders(*chosen);
  if (auto moved = move_download_into_place(staging, *chosen); !moved) return fail("write: " + moved.error());
  return *chosen;
}

}  // namespace

Status Base64StreamDecoder::feed(std::string_view text, bool last, std::string& out) {
  // Leading blanks are dropped across pieces until the first other character comes; offsets in
  // error messages count from there.
  if (!started_) {
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    started_ = !text.empty();
  }
  pending_.append(text);
  std::string_view p = pending_;
  if (last) {
    while (!p.empty() && is_blank(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
    // Unpadded text is refused here unless its length happens to be a multiple of four.
    if (p.size() % 4 != 0) return fail(fmt::format("invalid length {}", offset_ + p.size()));
  }
  // The last quad waits for the end, where padding may stand.
  size_t whole = p.size() / 4 * 4;
  // With 6 characters pending, the first 4 decode at once because more text follows them. With 8,
  // only 4 decode and the other quad is held, as nothing yet shows whether it is the final one.
  if (!last && whole == p.size() && whole > 0) whole -= 4;
  for (size_t i = 0; i < whole; i += 4) {
    const bool final_quad = last && i + 4 == whole;
    if (auto st = decode_quad(p.substr(i, 4), final_quad, offset_ + i, out); !st) return st;
  }
  offset_ += whole;
  pending_.erase(0, whole);
  if (last) pending_.clear();
  return {};
}

void queue_blob_pull(const std::shared_ptr<platform::Shell>& shell, const std::string& label, const std::string& id,
                     uint64_t b64_len, const std::string& file_name) {
  if (b64_len == 0 || b64_len > kMaxBlobBase64Chars) {
    log_emit(LogLevel::Warn, kDownloadsLogTarget, "blob pull rejected (size)",
             {{"webview_label", label}, {"b64_len", std::to_string(b64_len)}});
    return;
  }
  BlobPullJob job{shell, label, id, file_name, b64_len, "blob:" + label + ":" + id};
  switch (mark_download_in_flight(job.inflight_key)) {
    case InFlightMark::Present:
      log_emit(LogLevel::Debug, kDownloadsLogTarget, "blob pull already in flight", {{"id", id}});
      return;
    case InFlightMark::Full:
      log_emit(LogLevel::Warn, kDownloadsLogTarget, "blob pull rejected (too many transfers)", {{"webview_label", label}});
      return;
    case InFlightMark::Added:
      break;
  }
  log_emit(LogLevel::Info, kDownloadsLogTarget, "blob pull start",
           {{"webview_label", label}, {"id", id}, {"file_name", file_name}, {"b64_len", std::to_string(b64_len)}});
  emit_side_browser_download(*shell, {"requested", label, "blob-download:" + file_name, std::nullopt, std::nullopt, file_name});
  // The lambda holds its own copy of the job, which keeps the shell and the strings alive after
  // this call returns. If no thread starts, pull_blob_download never runs, so the key has to be
  // released here.
  if (auto st = spawn_named_thread("sbdl-blob-pull", [job] { pull_blob_download(job); }); !st)
    release_download_in_flight(job.inflight_key);
}

void pull_blob_download(const BlobPullJob& job) {
  const std::string id_literal = Json(job.id).dump();
  auto saved = pull_into_place(job, id_literal);
  // Released before any event goes out, so a new request made in answer to the event is not
  // refused as still in flight.
  release_download_in_flight(job.inflight_key);
  if (saved) {
    finish_side_browser_download(*job.shell, job.label, job.file_name, *saved);
  } else if (saved.error() == "cancelled") {
    emit_side_browser_download(*job.shell, {"cancelled", job.label, "blob-download:" + job.file_name, std::nullopt, false,
                                            job.file_name});
  } else {
    fail_side_browser_download(*job.shell, job.label, job.file_name, saved.error(), job.id);
  }
}

}  // namespace morvet
