// The headless shell's file, folder and save dialogs: scripted answers, the presenter and checked answers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <utility>

#include "core/logging.hpp"
#include "platform/shell.hpp"
#include "platform/shell_log.hpp"

namespace morvet::platform {

// Scripted answers queue under mu_, apart from the dialog state under dialog_mu_. ask_dialog takes
// one from the front per dialog, whatever its kind, before it considers the presenter. A queued
// nullopt plays a cancel, and paths come back as queued, without check_dialog_path.
void Shell::queue_dialog_answer(std::optional<std::vector<std::string>> paths) {
  std::lock_guard<std::mutex> g(mu_);
  dialog_answers_.push_back(std::move(paths));
}

// Both values change under one lock, so a dialog cannot pair a new presenter with an old timeout.
// A dialog already open keeps the deadline it was given.
void Shell::set_dialog_presenter(DialogPresenter presenter, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> g(dialog_mu_);
  dialog_presenter_ = std::move(presenter);
  dialog_timeout_ = timeout;
}

// The presenter goes first, so no new dialog can open through it once the open ones are cancelled.
// The inner block must end before cancel_dialogs, which locks dialog_mu_ itself.
void Shell::clear_dialog_presenter() {
  {
    std::lock_guard<std::mutex> g(dialog_mu_);
    dialog_presenter_ = nullptr;
  }
  cancel_dialogs();
}

void Shell::cancel_dialogs() {
  {
    std::lock_guard<std::mutex> g(dialog_mu_);
    // Entries are marked, not erased, because the ask_dialog call waiting on each one still reads
    // it and removes it. An accepted answer that has not been collected yet is dropped too.
    for (auto& [id, d] : open_dialogs_) {
      d.done = true;
      d.answer.reset();
    }
  }
  // All waiting dialogs share this condition variable, so each must wake and check its own entry.
  dialog_cv_.notify_all();
}

namespace {

const char* dialog_kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::OpenFile: return "open_file";
    case DialogKind::OpenFolder: return "open_folder";
    case DialogKind::SaveFile: return "save_file";
  }
  return "open_file";
}

// A chosen path is what a native dialog could have returned: absolute, and there for an open dialog.
Status check_dialog_path(DialogKind kind, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  // The system would read the path only up to the NUL, so the check and the use would differ.
  if (path.find('\0') != std::string::npos) return fail("a path must not contain a NUL byte");
  if (path.empty() || !p.is_absolute()) return fail(fmt::format("not an absolute path: {}", path));
  // With an error code the queries return false instead of throwing, so a path that cannot be
  // examined counts as missing.
  std::error_code ec;
  switch (kind) {
    case DialogKind::OpenFile:
      if (!fs::is_regular_file(p, ec)) return fail(fmt::format("no such file: {}", path));
      return {};
    case DialogKind::OpenFolder:
      if (!fs::is_directory(p, ec)) return fail(fmt::format("no such folder: {}", path));
      return {};
    case DialogKind::SaveFile:
      // An existing file is accepted here, and so is a name not yet in use; only the parent folder
      // has to exist.
      if (fs::is_directory(p, ec)) return fail(fmt::format("a folder is in the way: {}", path));
      if (!fs::is_directory(p.parent_path(), ec))
        return fail(fmt::format("no such folder: {}", p.parent_path().string()));
      return {};
  }
  return {};
}

}  // namespace

// Settles an open dialog from outside the waiting ask_dialog call. The first accepted answer wins,
// since done turns later ones away. A rejected answer leaves the dialog open for another try, and
// nullopt cancels it.
Status Shell::answer_dialog(uint64_t id, std::optional<std::vector<std::string>> paths) {
  std::unique_lock<std::mutex> g(dialog_mu_);
  auto it = open_dialogs_.find(id);
  if (it == open_dialogs_.end() || it->second.done) return fail(fmt::format("no open dialog {}", id));
  const OpenDialog& d = it->second;
  if (paths) {
    if (paths->empty()) return fail("a dialog answer names at least one path, or cancels");
    if (!d.multiple && paths->size() > 1) return fail("this dialog takes one path");
    // Every path is checked before anything is stored, so one bad path among three rejects all
    // three.
    for (const auto& p : *paths) {
      if (auto st = check_dialog_path(d.kind, p); !st) return st;
    }
  }
  it->second.done = true;
  it->second.answer = std::move(paths);
  // Unlocking first lets the woken thread take the mutex at once.
  g.unlock();
  dialog_cv_.notify_all();
  return {};
}

// Gives nullopt alike for a cancel, a timeout, a missing presenter or one that reports the dialog
// as not shown without an answer having arrived.
std::optional<std::vector<std::string>> Shell::ask_dialog(DialogKind kind, std::string_view title,
                                                          const std::vector<DialogFilter>& filters,
                                                          std::string_view default_path, bool multiple) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!dialog_answers_.empty()) {
      auto a = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
      return a;
    }
  }
  std::unique_lock<std::mutex> g(dialog_mu_);
  if (!dialog_presenter_ || exit_requested()) return std::nullopt;
  // A copy, because the member may be replaced or cleared while the presenter runs unlocked.
  DialogPresenter presenter = dialog_presenter_;
  // The deadline is set before the presenter runs, so its time counts: with a 30 s timeout and 10
  // s spent presenting, 20 s remain.
  const auto until = std::chrono::steady_clock::now() + dialog_timeout_;
  const uint64_t id = next_dialog_++;
  // The entry must exist before the presenter learns the id, or an immediate answer_dialog would
  // find no dialog.
  open_dialogs_[id] = OpenDialog{kind, multiple, false, std::nullopt};
  Json record = Json::object();
  record["dialogId"] = id;
  record["kind"] = dialog_kind_name(kind);
  record["title"] = std::string(title);
  Json fl = Json::array();
  for (const auto& f : filters) fl.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  record["filters"] = std::move(fl);
  record["defaultPath"] = default_path.empty() ? Json(nullptr) : Json(std::string(default_path));
  record["multiple"] = multiple;
  // The presenter runs without the lock so that it can call answer_dialog or cancel_dialogs
  // itself.
  g.unlock();
  const bool shown = presenter(record);
  g.lock();
  // The predicate ends the wait at once if the answer came during presenting, and ignores wake-ups
  // meant for other dialogs.
  if (shown) dialog_cv_.wait_until(g, until, [&] { return open_dialogs_[id].done; });
  auto answer = std::move(open_dialogs_[id].answer);
  const bool answered = open_dialogs_[id].done;
  // Once the entry is gone, a late answer_dialog fails with "no open dialog".
  open_dialogs_.erase(id);
  g.unlock();
  if (shown && !answered) log::info(kShellTarget, "dialog {} was not answered in time: cancelled", id);
  return answered ? answer : std::nullopt;
}

std::optional<std::vector<std::string>> Shell::pick_files(std::string_view title) {
  record(fmt::format("dialog.files {}", title));
  return ask_dialog(DialogKind::OpenFile, title, {}, {}, true);
}

std::optional<std::string> Shell::pick_file(std::string_view title, const std::vector<DialogFilter>& filters) {
  std::string op = fmt::format("dialog.file {}", title);
  for (const auto& f : filters) op += fmt::format(" | {}: {}", f.name, fmt::join(f.extensions, ","));
  record(std::move(op));
  auto a = ask_dialog(DialogKind::OpenFile, title, filters, {}, false);
  // A scripted answer may be an empty list, which must not reach front(); it counts as a cancel.
  if (!a || a->empty()) return std::nullopt;
  return a->front();
}

std::optional<std::string> Shell::pick_folder(std::string_view title) {
  record(fmt::format("dialog.files {}", title));
  auto a = ask_dialog(DialogKind::OpenFolder, title, {}, {}, false);
  if (!a || a->empty()) return std::nullopt;
  return a->front();
}

std::optional<std::string> Shell::save_file(std::string_view title, std::string_view default_name,
                                            const std::vector<DialogFilter>& filters) {
  std::string op = fmt::format("dialog.files {} ({})", title, default_name);
  for (const auto& f : filters) op += fmt::format(" | {}: {}", f.name, fmt::join(f.extensions, ","));
  record(std::move(op));
  auto a = ask_dialog(DialogKind::SaveFile, title, filters, default_name, false);
  if (!a || a->empty()) return std::nullopt;
  return a->front();
}

std::optional<std::string> Shell::save_file(std::string_view title, std::string_view default_name,
                                            const std::optional<std::filesystem::path>& start_folder,
                                            const std::optional<std::string>& parent_window) {
  std::string op = fmt::format("dialog.save {} ({})", title, default_name);
  if (start_folder) op += fmt::format(" in {}", start_folder->string());
  if (parent_window) op += fmt::format(" over {}", *parent_window);
  record(std::move(op));
  // The dialog opens in the starting folder with the proposed name.
  const std::string proposed =
      start_folder ? (*start_folder / std::string(default_name)).string() : std::string(default_name);
  // Folder "/home/u" and name "a.txt" propose "/home/u/a.txt"; without a folder it is just
  // "a.txt". The parent window appears only in the recorded operation, not in what the presenter
  // receives.
  auto a = ask_dialog(DialogKind::SaveFile, title, {}, proposed, false);
  if (!a || a->empty()) return std::nullopt;
  return a->front();
}
}  // namespace morvet::platform
