// The files of one folder that a naming rule gives a name: workflow scripts, agent definitions and personas.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

struct NamedFile {
  std::string name;
  std::filesystem::path path;  // the folder joined with the file's name
};

// The regular files directly in `dir` (links to files count) whose UTF-8 file name `name_of` names, in
// listing order; an unreadable folder gives nothing, and a listing that fails part-way what it had read.
std::vector<NamedFile> list_named_files(const std::filesystem::path& dir,
                                        const std::function<std::optional<std::string>(std::string_view)>& name_of);

}  // namespace morvet
