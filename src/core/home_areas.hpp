// Which files of the application home and of the agent CLI's homes a reader may hand out.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/file_identity.hpp"

namespace morvet {

// The folders of the application home whose files the front-end shows ("/"-separated, relative to
// the home). Everything else in the home (stores, keys, sockets, logins, tokens, logs) is private.
const std::vector<std::string>& app_home_shown_folders();

// The agent CLI home that lives inside the application home, relative to it.
inline constexpr const char* kPrivateAgentHome = "agent-home";

// The secret files each home keeps, by place ("/"-separated, relative to the home; a "*" in a
// component stands for any run of characters of one name). The application home's list holds its
// agent homes' files too.
const std::vector<std::string>& app_home_secret_places();
const std::vector<std::string>& cli_home_secret_places();

// True for a path of the application home, given relative to it, that no reader may hand out: the
// home itself, anything outside the shown folders, and the private agent home's secret files. Inside
// the shown folders a file is no secret for its name.
bool app_home_private(const std::filesystem::path& relative);

// True for a path of an agent CLI home, given relative to it, that no reader may hand out: one of
// cli_home_secret_places (its logins and its config.toml, which carries API keys and Bearer headers).
bool cli_home_private(const std::filesystem::path& relative);

// The identities (device and inode) of the homes' secret files as they are on disk now, links at
// their places followed: a file opened elsewhere under another name, or as another link of the same
// inode, is still one of them.
// Every other private file of the application home (its stores, journals, accounts) is known by
// identity too: a file of more than one name on the home's device is looked for there. So is a file
// that was private when another of its names was replaced (noted by note_replaced_private_file).
// One old inode of a private file that a replace left under other names, as the home's note keeps it: its
// identity, its birth time where the file system gives one, and the modification time it had. A file
// under that identity born at another time is a new file on a number the old one gave up, whatever its
// modification time (a touch or an append leaves an old copy old); without a birth time on either side
// nothing tells them apart, and the file is taken as the copy. An older build noted the identity alone
// (-1, -1), or with the modification time; such an entry whose inode still carries that time takes the
// inode's birth time when a reader first finds it.
struct ReplacedCopy {
  FileIdentity id;
  int64_t mtime_ns = -1;
  int64_t btime_ns = -1;
  auto operator<=>(const ReplacedCopy&) const = default;
};
ReplacedCopy replaced_copy_of(const struct statx& st);
// The file open as `fd` (an O_PATH descriptor too) as the note would keep it; `st` when it cannot be looked
// at again.
ReplacedCopy replaced_copy_of_open(int fd, const struct stat& st);
// Whether `now` (a file as replaced_copy_of gives it) is that old copy.
bool is_replaced_copy(const ReplacedCopy& copy, const ReplacedCopy& now);
// The note's copies once `replaced` joins them: a copy is kept as long as its inode may live, so it is
// dropped only when `gone` names it (a reader found its number holding a new file) or `replaced` takes its
// number; none is forgotten for the count. Past `cap` copies, ENOSPC: the replace fails rather than
// let an old copy be served.
std::expected<std::vector<ReplacedCopy>, int> copies_with(std::vector<ReplacedCopy> noted, const ReplacedCopy& replaced,
                                                          const std::vector<ReplacedCopy>& gone, size_t cap);

// Noted copies at most: each is an old copy of a secret that may still be read under the user's other name.
inline constexpr size_t kReplacedCopiesCap = 100000;

class PrivateFiles {
 public:
  PrivateFiles() = default;
  static PrivateFiles of(const std::filesystem::path& app_home, const std::vector<std::filesystem::path>& cli_homes);
  // Whether the file open as `fd`, whose status is `st`, is one of them.
  bool holds(int fd, const struct stat& st) const;
  size_t size() const { return ids_.size(); }

  // The files of more than one name in the application home's private part (everything outside its
  // shown folders), sorted; a part too large to look through holds every such file.
  struct Linked {
    std::vector<FileIdentity> ids;
    bool too_large = false;
  };

 private:
  std::vector<FileIdentity> ids_;                              // sorted
  std::shared_ptr<const std::vector<ReplacedCopy>> replaced_;  // sorted
  std::filesystem::path app_home_;
  dev_t app_home_dev_ = 0;
  bool app_home_known_ = false;
};

PrivateFiles::Linked app_home_private_linked(const std::filesystem::path& app_home);

// How many times this process looked through a home's private part for its files of many names.
uint64_t private_part_walks();

// True for a path no reader may hand out as a file of its own: at one of the secret places of the
// application home or of an agent CLI home (~/.zivo, the CLI home), or in the application home's
// private part. What replaces such a file notes the old one when it keeps other names.
bool private_file_place(const std::filesystem::path& path);

// Notes the identity of a private file that a replace leaves under other names (a hard link made to
// it elsewhere): those names keep the user's bytes, and no reader serves them. 0 or an errno.
int note_replaced_private_file(const struct statx& replaced);

// The note's text: a list of [dev, ino] pairs, the shape an older build reads (it passes over any other
// element), and after them one object {"times": [[mtime_ns, btime_ns], ...]}, the pairs' times in their
// order, which only this build reads; and the note read back, sorted, from any shape a build wrote (a bare
// pair is an identity alone).
std::string replaced_note_text(const std::vector<ReplacedCopy>& copies);
std::vector<ReplacedCopy> parse_replaced_note(const std::string& text);

// Removes the temporaries dead writers of this application left: those their notes name, wherever they
// lie, and those of the home's mark in the application home's private part, three folders deep (a
// chat's journal, an account's login), and at the top of the agent CLI's homes, where the stores and the
// secret files are; in the application home's own folders an older build's too. Returns how many.
size_t clear_dead_temporaries_of_homes();

// The application home's file of those identities.
inline constexpr const char* kReplacedPrivateFiles = "replaced-private-files.json";

}  // namespace morvet
