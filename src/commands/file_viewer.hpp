// Command bodies of the file viewer and editor (resolve, open, read, write, list, codebase search).
#pragma once
#include "commands/body.hpp"

namespace morvet {

Result<Json> fs_resolve_path(const Json& args);
Result<Json> fs_open_path(const Json& args);
Result<Json> fs_read_absolute(const Json& args);
Result<Json> fs_read_file(const Json& args);
Result<Json> fs_write_absolute(const Json& args);
Result<Json> fs_write_file(const Json& args);
Result<Json> fs_list_dir(const Json& args);
Result<Json> project_codebase_search(const Json& args);

void bind_file_viewer_commands(CommandBodies& bodies);

}  // namespace morvet
