// The temporaries of the atomic replace known as this application's: the mark their names carry, the note
// of each one being written, and the removal of those whose writers died.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/file_identity.hpp"
#include "core/scoped_fd.hpp"

namespace morvet {

// The mark the application home's temporaries carry in their names: "m" and 10 hex digits, drawn once
// per home and kept in it (`temporaries/mark`), so that no other writer's name carries it. Without a
// home yet, one drawn for this process.
std::string temporary_mark();

// ".<name>.<tag>-<mark>-<pid>-<n>": this process's temporary for its write number `n`.
std::string temporary_name(const std::string& name, std::string_view tag, uint64_t n);

// The note, in the application home's `temporaries` folder, of one temporary this process writes: which
// folder (its place and identity), which name, and once made which file. It is written before the
// temporary is made and removed once the temporary is gone (renamed or removed), so the start after a
// kill removes exactly the file the killed writer made, wherever it lies, and nothing else. Without a
// home nothing is noted. While the note lives its write counts as in flight.
class TemporaryNote {
 public:
  explicit TemporaryNote(int dir_fd);
  ~TemporaryNote();
  TemporaryNote(const TemporaryNote&) = delete;
  TemporaryNote& operator=(const TemporaryNote&) = delete;

  // This write's number, for temporary_name.
  uint64_t number() const { return number_; }
  // Before each try at making the temporary `temp` in the folder.
  void naming(const std::string& temp);
  // Once made: the identity of the file open as `fd`, the only one the note lets a sweep remove.
  void made(int fd);
  // Removes the file named last (a dead writer's temporary) when it is still the file `seen`, as the
  // start's sweep removes a noted one; false when it is left.
  bool remove_if_still(const struct stat& seen);

 private:
  void write_note();
  uint64_t number_;
  int dir_fd_;
  ScopedFd note_{-1};
  ScopedFd notes_dir_{-1};
  std::string note_name_;
  std::string folder_;
  FileIdentity folder_id_;
  std::string temp_;
  FileIdentity file_id_;
  bool file_known_ = false;
  bool removing_ = false;
};

// Removes the temporaries that the notes of dead writers name, where the noted folder and file are still
// the ones noted, and those notes. Returns how many temporaries were removed. A name is moved into the
// home's folder of notes before what it holds is judged, so a file renamed in at the name meanwhile is
// put back, never removed (or, its name taken again, kept there under its note's name and logged).
size_t remove_noted_temporaries();

// The steps of the start's removal of a noted temporary where tests plant a rename (core/sweep_seam.hpp):
// once the file at the name was judged to be the noted one, and once it was moved aside.
enum class SweepStep { Judged, Moved };

// Which names a folder's sweep takes: this home's marked ones, or also the form an older build wrote
// (".<name>.tmp-<pid>-<n>"), for the folders only this application writes.
enum class TemporaryForms { Marked, MarkedAndOlder };

// Removes the temporaries in the folder open as `dir_fd` that dead writers left: their process is gone,
// is a later one under the same number, or is this one and not writing it now. With `name`, only that
// file's. Returns how many.
size_t remove_dead_temporaries(int dir_fd, TemporaryForms forms = TemporaryForms::Marked, const std::string& name = {});

// The first write's sweep of the file `name` in the folder open as `dir_fd`: removes the temporaries
// of this home's mark beside it whose dead writers' notes prove them theirs (this folder, this name, the
// file whose identity the writer noted), and those notes. A name that holds another file, or whose writer
// left no note, is left: to the start's sweep. Returns how many.
size_t remove_proven_dead_temporaries(int dir_fd, const std::string& name);

// Whether this process writes the file `name` in the folder open as `dir_fd` for the first time: the
// writers killed before it were other processes (or an earlier run), and this one removes its own
// temporaries whatever its write comes to, so a folder is looked through once per file.
bool first_write_here(int dir_fd, const std::string& name);

}  // namespace morvet
