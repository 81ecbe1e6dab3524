// A project's reviewer instructions file and the trusted-folder checks around it.
#include "permissions/project_permissions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "stores/path_scope.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"

namespace morvet {

namespace {

// Rejects a repeated "autoRun" or a repeated list key inside it, as the file's readers do.
bool has_repeated_instruction_key(std::string_view text) {
  // The parsed tree cannot show a repeat, since a later value replaces the earlier one under the
  // same key. The parser's callback sees each key as it is read, so the check is made there.
  bool repeated = false;
  // One open object: the watched keys met in it, and whether it is the value of the top-level
  // "autoRun".
  struct Frame {
    std::set<std::string> keys;
    bool auto_run = false;
  };
  // Objects push a frame, arrays do not. The caller has already refused a root that is not an
  // object, so a size of 1 means directly inside the root.
  std::vector<Frame> stack;
  std::string last_key;
  // Set by the top-level "autoRun" key and used up by the object that follows it.
  bool next_is_auto_run = false;
  try {
    // Only the callback's walk is wanted; the document itself is dropped.
    const SortedJson walked = SortedJson::parse(
        text,
        [&](int depth, SortedJson::parse_event_t event, SortedJson& parsed) {
          switch (event) {
            case SortedJson::parse_event_t::object_start:
              stack.push_back(Frame{{}, next_is_auto_run});
              next_is_auto_run = false;
              break;
            case SortedJson::parse_event_t::object_end:
              if (!stack.empty()) stack.pop_back();
              break;
            case SortedJson::parse_event_t::key: {
              last_key = parsed.get<std::string>();
              if (!stack.empty()) {
                Frame& f = stack.back();
                // Other repeated keys are let through. In {"x":{"autoRun":{}}} the inner key is
                // met at size 2, so it is neither watched nor does it mark its object.
                bool watched = (stack.size() == 1 && last_key == "autoRun") ||
                               (f.auto_run && (last_key == "allow_instructions" || last_key == "block_instructions"));
                if (watched && !f.keys.insert(last_key).second) repeated = true;
                next_is_auto_run = stack.size() == 1 && last_key == "autoRun";
              }
              break;
            }
            // A plain value or an array start clears the mark, so in {"autoRun":[{...}]} the
            // object inside the array is not taken for the instructions.
            default:
              if (event != SortedJson::parse_event_t::object_start) next_is_auto_run = false;
              break;
          }
          (void)depth;
          return true;
        },
        false);
    (void)walked;
  } catch (const std::exception&) {
  }
  return repeated;
}

// A missing key is an empty list, but a wrong type is an error, null included. One entry that is
// not text fails the whole list instead of being skipped.
Result<std::vector<std::string>> string_list(const SortedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::vector<std::string>{};
  if (!it->is_array()) return fail(fmt::format("{} is not a list", key));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(fmt::format("{} holds a value that is not text", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> clean_list(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string_view t = trim_unicode(s);
    // Blank entries are skipped before the limit is tested, so they use up none of the 40 places.
    // Duplicates are kept.
    if (t.empty()) continue;
    if (out.size() >= kMaxInstructionsPerList) break;
    out.emplace_back(t);
  }
  return out;
}

}  // namespace

Json auto_run_instructions_json(const AutoRunInstructions& instructions) {
  Json j = Json::object();
  j["allow_instructions"] = instructions.allow_instructions;
  j["block_instructions"] = instructions.block_instructions;
  return j;
}

fs::path project_permissions_path(std::string_view project_path) {
  return fs::path(std::string(project_path)) / ".morvet" / "permissions.json";
}

Result<AutoRunInstructions> parse_permissions_file(std::string_view text) {
  // Runs before the parser, so text that is nested too deeply is refused without building a tree.
  if (auto depth = check_json_depth(text); !depth) return fail(depth.error());
  SortedJson root;
  try {
    root = SortedJson::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!root.is_object()) return fail("not an object");
  // Comes after the object check, on which the depth counting of the key walk relies.
  if (has_repeated_instruction_key(text)) return fail("repeated key");
  AutoRunInstructions out;
  auto it = root.find("autoRun");
  // No "autoRun" is a valid file with no instructions, unlike an "autoRun" of the wrong type.
  if (it == root.end()) return out;
  if (!it->is_object()) return fail("autoRun is not an object");
  auto allow = string_list(*it, "allow_instructions");
  if (!allow) return fail(allow.error());
  auto block = string_list(*it, "block_instructions");
  if (!block) return fail(block.error());
  out.allow_instructions = std::move(*allow);
  out.block_instructions = std::move(*block);
  return out;
}

bool canonical_path_in_scope(std::string_view path) {
  std::error_code ec;
  fs::path p(std::string{path});
  fs::path canon = fs::canonical(p, ec);
  return path_in_scope(ec ? p : canon);
}

// is_directory follows links and reports failure through ec, so a folder that cannot be examined
// counts as "not a directory". The answer is the trimmed input, not its resolved form.
Result<std::string> validate_project_dir(std::string_view path) {
  std::string trimmed(trim_unicode(path));
  std::error_code ec;
  if (trimmed.empty() || !fs::is_directory(fs::path(trimmed), ec))
    return fail(fmt::format("project path is not a directory: {}", trimmed));
  if (!canonical_path_in_scope(trimmed)) return fail("project root is not a trusted project");
  return trimmed;
}

// An unreadable file, bad UTF-8 and a parse error all end in the same empty result, so a caller
// cannot tell them from a file without instructions. The lists come back as stored; trimming and
// the cap of 40 belong to clean_auto_run_instructions.
AutoRunInstructions load_auto_run_instructions(const std::optional<std::string>& project_path) {
  if (!project_path) return {};
  auto text = read_whole_file(project_permissions_path(*project_path), kSettingsFileCap);
  if (!text || !is_valid_utf8(*text)) return {};
  auto parsed = parse_permissions_file(*text);
  return parsed ? *parsed : AutoRunInstructions{};
}

AutoRunInstructions clean_auto_run_instructions(const AutoRunInstructions& instructions) {
  return {clean_list(instructions.allow_instructions), clean_list(instructions.block_instructions)};
}

Result<fs::path> save_auto_run_instructions(const std::string& project_path, const AutoRunInstructions& instructions) {
  AutoRunInstructions cleaned = clean_auto_run_instructions(instructions);
  fs::path file = project_permissions_path(project_path);
  // Existing content is the starting point, so unrelated top-level keys survive. A file that
  // cannot be read, or does not hold an object, contributes nothing, and the new file then has
  // "autoRun" alone.
  SortedJson root = SortedJson::object();
  if (auto text = read_whole_file(file, kSettingsFileCap)) {
    if (SortedJson parsed = parse_json_or_discarded<SortedJson>(*text); parsed.is_object()) root = std::move(parsed);
  }
  SortedJson auto_run = SortedJson::object();
  auto_run["allow_instructions"] = cleaned.allow_instructions;
  auto_run["block_instructions"] = cleaned.block_instructions;
  // Replaces the whole "autoRun" value: other keys inside it do not outlive a save.
  root["autoRun"] = std::move(auto_run);
  std::error_code ec;
  // The folder must exist before it can be resolved below, since canonical fails on a missing
  // path.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  // The project is the user's folder, not ours: a link there (planted by a cloned repository, say)
  // must not carry the write to a file outside it.
  if (fs::is_symlink(file, ec)) return fail(fmt::format("refusing to write through a symbolic link: {}", path_text(file)));
  std::error_code dir_ec;
  // The check above covers the file; this one covers the folder. With ".morvet" linked to /tmp/x,
  // the real folder is /tmp/x, outside the real root, and the save is refused. Both sides are
  // resolved, so a project that is itself reached through a link still works. Each call has its
  // own error code, so neither can hide the other's failure.
  const fs::path real_dir = fs::canonical(file.parent_path(), dir_ec);
  const fs::path real_root = fs::canonical(fs::path(project_path), ec);
  if (ec || dir_ec || !path_starts_with(real_dir, real_root)) {
    return fail(fmt::format("refusing to write through a symbolic link: {}", path_text(file.parent_path())));
  }
  std::string bytes;
  try {
    // dump throws on strings that are not valid UTF-8, and the instructions come from the caller
    // unchecked; the exception becomes an error result before the file is touched.
    bytes = root.dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // An existing file keeps its permission bits, with the file type masked off. For a new file the
  // mode stays unset.
  std::optional<mode_t> mode;
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto written = replace_whole_file(file, bytes, mode); !written) return fail(written.error());
  return file;
}

}  // namespace morvet
