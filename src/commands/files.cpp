// Command bodies of local paths, pickers, clipboard images, attachments and the project file tree.
#include "commands/files.hpp"

#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "files/attachments.hpp"
#include "files/fs_tree.hpp"
#include "files/local_path.hpp"
#include "git/worktrees.hpp"
#include "platform/shell.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace {

// Turns file requests from the front-end into calls on the file, clipboard and shell functions,
// and their results into Json. Small helpers do the conversion: a Status becomes null or an error,
// a tree entry becomes its Json. Work that may throw is mostly wrapped in files_guarded_job. The
// pickers also teach the path scope what the user chose before they answer, so the scope entry is
// made by the time the path reaches the front-end.
constexpr const char* kPickDirectoryTitle = "选择项目目录 / Choose project folder";
constexpr const char* kPickAttachFolderTitle = "附加文件夹 / Attach folder";
constexpr const char* kPickAttachFilesTitle = "附加文件 / Attach files";

// A body's unexpected fault becomes the command's error behind the prefix that names the job.
template <class F>
Result<Json> files_guarded_job(const char* prefix, F&& body) {
  // With the prefix "clipboard task", an exception saying "no display" is answered as "clipboard
  // task: no display". Errors the body returns itself get no prefix.
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", prefix, e.what()));
  }
}

// Success carries no data, so it is answered as null.
Result<Json> files_status_json(const Status& st) {
  if (!st) return fail(st.error());
  return Json(nullptr);
}

Result<Json> files_entry_json(const Result<TreeEntry>& e) {
  if (!e) return fail(e.error());
  return Json(*e);
}

// Returns a reference into args, which must outlive its use. A missing key or a value that is not
// a string throws.
const std::string& files_str_arg(const Json& args, const char* key) { return args.at(key).get_ref<const std::string&>(); }

Result<Json> files_pick_one_folder(AppContext& app, const char* title) {
  // Having no shell is answered like a dialog that gave no folder: null, not an error.
  if (!app.shell) return Json(nullptr);
  auto picked = app.shell->pick_folder(title);
  if (!picked) return Json(nullptr);
  // The lesson covers a folder and is vouched for by the user, unlike the single files learned in
  // pick_attach_files.
  learn_scope_of(*picked, ScopeLesson{ScopeEntry::Folder, ScopeVouch::User, {}});
  return Json(*picked);
}

}  // namespace

void bind_files_commands(CommandBodies& b) {
  b.bind("path_open", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return files_status_json(open_path(files_str_arg(args, "path")));
  });
  b.bind("paths_classify", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // The conversion throws unless paths is an array holding only strings.
    return Json(paths_classify(args.at("paths").get<std::vector<std::string>>()));
  });
  b.bind("pick_directory", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    return files_pick_one_folder(app, kPickDirectoryTitle);
  });
  b.bind("pick_attach_folder", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    return files_pick_one_folder(app, kPickAttachFolderTitle);
  });
  b.bind("pick_attach_files", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    // Starts as an array, so no shell or no choice gives [] here, where the folder pickers give
    // null.
    Json out = Json::array();
    auto picked = app.shell ? app.shell->pick_files(kPickAttachFilesTitle) : std::nullopt;
    // value_or makes a temporary vector, which the range for keeps alive until the loop ends.
    for (const auto& p : picked.value_or(std::vector<std::string>{})) {
      // The file picked alone, never its folder.
      learn_scope_of(p, ScopeLesson{ScopeEntry::File, ScopeVouch::User, {}});
      out.push_back(p);
    }
    return out;
  });
  b.bind("clipboard_write_image", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return files_guarded_job("clipboard write task", [&] { return files_status_json(clipboard_write_image(files_str_arg(args, "bytesBase64"))); });
  });
  b.bind("clipboard_write_image_path", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return files_guarded_job("clipboard write path task",
                       [&] { return files_status_json(clipboard_write_image_path(files_str_arg(args, "path"))); });
  });
  b.bind("clipboard_paste_image", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return files_guarded_job("clipboard task", [&]() -> Result<Json> {
      auto pasted = clipboard_paste_image();
      if (!pasted) return fail(pasted.error());
      // There are two layers: the result was checked above, and the optional inside it may still
      // be empty, which is answered as null and not as an error.
      return *pasted ? Json(**pasted) : Json(nullptr);
    });
  });
  b.bind("save_temp_attachment", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // The name and the type are optional and passed on as they came; only the bytes are required.
    auto saved = save_temp_attachment(files_str_arg(args, "bytesBase64"), args::opt_str(args, "suggestedName"),
                                      args::opt_str(args, "mime"));
    if (!saved) return fail(saved.error());
    return Json(*saved);
  });
  b.bind("fs_tree_create_file", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return files_guarded_job("fs_tree_create_file", [&] {
      // The final false asks for a file; fs_tree_create_dir makes the same call with true, so a
      // change to one usually belongs in both.
      return files_entry_json(fs_tree_create(files_str_arg(args, "projectPath"), files_str_arg(args, "parentRelative"),
                                       files_str_arg(args, "name"), false));
    });
  });
  b.bind("fs_tree_create_dir", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return files_guarded_job("fs_tree_create_dir", [&] {
      return files_entry_json(fs_tree_create(files_str_arg(args, "projectPath"), files_str_arg(args, "parentRelative"),
                                       files_str_arg(args, "name"), true));
    });
  });
  b.bind("fs_tree_rename", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return files_guarded_job("fs_tree_rename", [&] {
      return files_entry_json(fs_tree_rename(files_str_arg(args, "projectPath"), files_str_arg(args, "relative"), files_str_arg(args, "newName")));
    });
  });
  b.bind("fs_tree_trash", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // Answers null on success, since unlike create, rename and paste there is no entry to send
    // back.
    return files_guarded_job("fs_tree_trash",
                       [&] { return files_status_json(fs_tree_trash(files_str_arg(args, "projectPath"), files_str_arg(args, "relative"))); });
  });
  b.bind("fs_tree_paste_copy", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return files_guarded_job("fs_tree_paste_copy", [&] {
      // Both the source and the target folder are given relative to the same project, so a copy
      // between two projects cannot be expressed here.
      return files_entry_json(fs_tree_paste_copy(files_str_arg(args, "projectPath"), files_str_arg(args, "sourceRelative"),
                                           files_str_arg(args, "targetDirRelative")));
    });
  });
  b.bind("path_reveal", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // The status lives only inside the if; success falls through to the null reply.
    if (auto s = reveal_path(args.at("path").get<std::string>()); !s) return fail(s.error());
    return Json(nullptr);
  });
}

}  // namespace morvet
