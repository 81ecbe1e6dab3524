// Loading of list stores, the quarantine of corrupt store files and its notice.
#include "core/store.hpp"

#include "core/file_io.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process_resets.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "core/whole_file.hpp"

namespace morvet {

namespace {

constexpr int kMaxQuarantineNames = 1000;

std::mutex g_notice_mu;
std::optional<std::string> g_notice;

// Notes the path store_take_quarantine gives; the first note also notes its reset for the next test.
void set_quarantine_notice(std::string quarantined) {
  static const bool reset_noted = [] {
    note_process_reset([] {
      std::lock_guard<std::mutex> g(g_notice_mu);
      g_notice.reset();
    });
    return true;
  }();
  (void)reset_noted;
  std::lock_guard<std::mutex> g(g_notice_mu);
  g_notice = std::move(quarantined);
}

bool exists_in(int folder_fd, const fs::path& path) {
  struct stat st {};
  return ::fstatat(folder_fd, name_in(folder_fd, path).c_str(), &st, 0) == 0;
}

}  // namespace

fs::path name_in(int folder_fd, const fs::path& path) { return folder_fd == AT_FDCWD ? path : path.filename(); }

Result<std::string> read_store_file_in(int folder_fd, const fs::path& path, size_t cap) {
  if (folder_fd == AT_FDCWD) return read_whole_file(path, cap);
  WholeFile read = read_file_whole(folder_fd, path.filename(), WholeFileHow{.cap = cap, .shown = path.string()});
  if (!read.read()) return fail(read.why());
  return std::move(read.text);
}

fs::path quarantine_path_for(const fs::path& path, const std::string& stamp) {
  fs::path q = path;
  q.replace_extension("corrupt-" + stamp + ".json");
  return q;
}

void quarantine_store_file(const fs::path& path, const std::string& error, int folder_fd) {
  log::error("morvet_gui_lib::store", "corrupt store file {} ({}); quarantining and starting empty", path.string(),
             error);
  // Two quarantines within one second would share a name: a numbered name keeps the earlier copy.
  const std::string stamp = utc_name_stamp();
  fs::path q = quarantine_path_for(path, stamp);
  const fs::path from = name_in(folder_fd, path);
  for (int n = 2; n <= kMaxQuarantineNames; ++n) {
    const fs::path to = name_in(folder_fd, q);
    if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: check, then rename.
      if (!exists_in(folder_fd, q)) {
        (void)::renameat(folder_fd, from.c_str(), folder_fd, to.c_str());
        break;
      }
    } else if (errno != EEXIST) {
      break;
    }
    q = quarantine_path_for(path, fmt::format("{}-{}", stamp, n));
  }
  set_quarantine_notice(q.string());
}

Json store_take_quarantine() {
  std::lock_guard<std::mutex> g(g_notice_mu);
  if (!g_notice) return nullptr;
  Json out = *g_notice;
  g_notice.reset();
  return out;
}

FileStamp file_stamp(const fs::path& path) {
  const uint64_t writes = store_writes_of(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {writes, false, {}, 0, 0};
  return {writes, true, identity_of(st), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::string serialize_store(const Json& value) {
  if (value.is_array() && value.empty()) return "[]";
  return value.dump(2);
}

Result<std::string> serialize_store_checked(const Json& value) {
  try {
    return serialize_store(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

namespace {

// The array of a list store's text, or what is wrong with it. An empty file is one whose text never reached
// the disk (a power cut after an unflushed rename), not an empty list; one of blank lines is an empty list.
Result<Json> parse_store_array(std::string_view text) {
  if (text.empty()) return fail("the file is empty");
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  if (trim_unicode(text).empty()) return Json::array();
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", parsed->type_name()));
  return std::move(*parsed);
}

using RecordsCheck = std::function<std::optional<std::string>(const Json&)>;

// The array of `text` when it parses and its records read (`readable`, when given), or what is wrong.
Result<Json> readable_store_array(std::string_view text, const RecordsCheck& readable) {
  auto parsed = parse_store_array(text);
  if (!parsed) return parsed;
  if (readable) {
    if (auto bad = readable(*parsed)) return fail(*bad);
  }
  return parsed;
}

// After a quarantine: the last flushed version, when an unflushed write kept one aside, read in its place.
Json previous_store_array(const fs::path& path, const RecordsCheck& readable, size_t cap, int folder_fd) {
  if (!restore_previous_store_version(path, folder_fd)) return Json::array();
  log::warn("morvet_gui_lib::store", "restored the last flushed version of {}", path.string());
  auto text = read_store_file_in(folder_fd, path, cap);
  if (!text) return Json::array();
  auto parsed = readable_store_array(*text, readable);
  if (parsed) return std::move(*parsed);
  quarantine_store_file(path, parsed.error(), folder_fd);
  return Json::array();
}

// The mend of a damaged file: quarantined, the last flushed version put in its place. Done under the store's
// lock with the file read again there, so that of readers racing one damaged file one mends it and the others
// read what it restored (never quarantining the restored file, or reading a name the mend moved away).
Json mend_store_array(const fs::path& path, size_t cap, const RecordsCheck& readable, int folder_fd) {
  std::optional<StoreLock> lock;
  if (!store_lock_held_here(path)) {
    auto taken = folder_fd == AT_FDCWD ? StoreLock::acquire(path) : StoreLock::acquire_in(folder_fd, path);
    if (!taken) {
      log::warn("morvet_gui_lib::store", "{} is damaged and its lock is held elsewhere ({}); read as empty",
                path.string(), taken.error());
      return Json::array();
    }
    lock.emplace(std::move(*taken));
  }
  auto text = read_store_file_in(folder_fd, path, cap);
  if (!text) {
    // Gone under the lock: deleted on purpose, or moved away by a mend that found nothing to restore.
    if (!exists_in(folder_fd, path)) return Json::array();
    quarantine_store_file(path, "cannot read file", folder_fd);
    return previous_store_array(path, readable, cap, folder_fd);
  }
  auto parsed = readable_store_array(*text, readable);
  if (parsed) return std::move(*parsed);
  quarantine_store_file(path, parsed.error(), folder_fd);
  return previous_store_array(path, readable, cap, folder_fd);
}

}  // namespace

Status store_items_of_text(std::string_view text, const std::function<void(Json&&)>& take) {
  if (text.empty()) return fail("the file is empty");
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  if (trim_unicode(text).empty()) return {};
  return parse_json_strict_items(text, take);
}

Json load_store_array(const fs::path& path, size_t cap, int folder_fd) {
  auto text = read_store_file_in(folder_fd, path, cap);
  if (!text) {
    if (exists_in(folder_fd, path)) return mend_store_array(path, cap, {}, folder_fd);
    if (store_lock_held_here(path)) return Json::array();
    // A mend elsewhere may have moved the file aside: the version it kept aside is still there while it is
    // about to restore it, and the file is back once it has (between the read above and this look).
    if (exists_in(folder_fd, store_previous_path(path)) || exists_in(folder_fd, path))
      return mend_store_array(path, cap, {}, folder_fd);
    return Json::array();
  }
  return store_array_from_text(path, *text, cap, folder_fd);
}

Json mend_store_array_records(const fs::path& path, const std::string& error, const RecordsCheck& readable, size_t cap,
                              int folder_fd) {
  log::warn("morvet_gui_lib::store", "{} holds a record that does not read ({}): mended", path.string(), error);
  return mend_store_array(path, cap, readable, folder_fd);
}

Json store_array_from_text(const fs::path& path, std::string_view text, size_t cap, int folder_fd) {
  auto parsed = parse_store_array(text);
  if (parsed) return std::move(*parsed);
  return mend_store_array(path, cap, {}, folder_fd);
}

}  // namespace morvet
