// The skill commands: the skill roots, the skill list, and creating, reading and saving SKILL.md files.
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "mcp/skill_files.hpp"
#include "mcp/skill_list.hpp"

namespace morvet {

void bind_skills_commands(CommandBodies& b) {
  b.bind("skill_roots", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& r : collect_skill_roots(args::opt_str(a, "projectPath"))) out.push_back(path_text(r));
    return out;
  });
  b.bind("skills_list", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return skills_list_json(args::opt_str(a, "projectPath"));
  });
  b.bind("skill_create", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    auto made = create_skill(a.at("name").get_ref<const std::string&>(), args::opt_str(a, "description").value_or(""),
                             args::opt_str(a, "projectPath"), args::opt_str(a, "scope"));
    if (!made) return fail(made.error());
    return Json{{"path", made->path},
                {"name", made->name},
                {"root", made->root},
                {"created", made->created},
                {"alreadyExisted", made->already_existed}};
  });
  b.bind("skill_read", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    auto read = read_skill_file(a.at("path").get_ref<const std::string&>(), args::opt_str(a, "projectPath"));
    if (!read) return fail(read.error());
    return Json{{"path", read->path},   {"name", read->name},       {"content", read->content},
                {"size", read->size},   {"mtimeMs", read->mtime_ms}, {"truncated", false}};
  });
  b.bind("skill_write", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    auto saved = write_skill_file(a.at("path").get_ref<const std::string&>(), a.at("content").get_ref<const std::string&>(),
                                  args::opt_u64(a, "expectedMtimeMs"), args::opt_str(a, "projectPath"));
    if (!saved) return fail(saved.error());
    return Json{{"path", saved->path}, {"size", saved->size}, {"mtimeMs", saved->mtime_ms}};
  });
}

}  // namespace morvet
