// The app's own notes at a start, read through the whole-file door with no link followed.
#include "core/own_notes.hpp"

#include <cerrno>

#include "core/logging.hpp"
#include "core/whole_file.hpp"

namespace morvet {

OwnNote read_own_note(int dir_fd, const std::filesystem::path& name, size_t cap) {
  // The whole-file door logs what it refuses, with the name and why.
  WholeFile read = read_file_whole(dir_fd, name, WholeFileHow{.cap = cap, .follow_link = false});
  OwnNote note;
  switch (read.kind) {
    case WholeFile::Kind::Read:
      note.kind = OwnNote::Kind::Read;
      note.text = std::move(read.text);
      break;
    case WholeFile::Kind::Missing:
      // A part of the path that is no folder is no note either, but not the plain absence.
      if (read.err != ENOENT) {
        note.kind = OwnNote::Kind::Failed;
        log::warn("morvet_gui_lib::own_notes", "{} is not read as a note of the app: {}", name.string(), read.why());
      }
      break;
    case WholeFile::Kind::Link:
    case WholeFile::Kind::NotRegular: note.kind = OwnNote::Kind::NotANote; break;
    case WholeFile::Kind::TooLarge:
    case WholeFile::Kind::Sparse: note.kind = OwnNote::Kind::TooLarge; break;
    case WholeFile::Kind::Failed: note.kind = OwnNote::Kind::Failed; break;
  }
  return note;
}

}  // namespace morvet
