// The client migration scan over the four clients' files and the workspace roots.
#include "migration/client_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "migration/keybindings.hpp"
#include "migration/last_scan.hpp"
#include "stores/projects.hpp"

namespace morvet {

namespace {

// Finds which clients are present and gathers their projects, rules, MCP servers, settings and
// keybindings as candidates, with notes on what cannot be carried over. The entry point at the end
// sets up the paths and roots, and scan_client_migration runs one ScanRun method per present
// client. Workspace rules follow, because they are also searched for in the projects just found.
// Sorting and the comparison with the seen ids need the full list and so come last; the finished
// list is then remembered, and the apply accepts candidates only from there.
constexpr MigrationClient kScanClients[] = {MigrationClient::Cursor, MigrationClient::Vscode,
                                            MigrationClient::ClaudeCode, MigrationClient::Codex};

// The state of one scan. It borrows the context, which must outlive it, and its result is moved
// out at the end, so a second scan needs a new object.
struct ScanRun {
  const ScanContext& ctx;
  MigrationScanResult result;
  std::unordered_set<std::string> admitted;

  // The same set serves the client readers and the later workspace rules, so uniqueness is judged
  // over the whole scan rather than per client.
  void admit(Candidate c) { push_unique_candidate(admitted, result.candidates, std::move(c)); }
  void admit_all(std::vector<Candidate> cs) {
    for (auto& c : cs) admit(std::move(c));
  }
  void note(MigrationClient client, std::string what, std::string why) {
    result.notApplicable.push_back({client, std::move(what), std::move(why)});
  }
  std::string home(std::initializer_list<std::string_view> parts) const { return join_path(ctx.home, parts); }
  // How many entries of the client folder's sub-folder do not start with ".".
  size_t visible_entries(const std::string& client_dir, std::string_view sub) const {
    const auto names = scan_list_dir(ctx, client_dir, join_path(client_dir, {sub}));
    // Hidden files are left out of the count shown to the user: "review" and ".DS_Store" count as
    // 1.
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) { return !starts_with(n, "."); }));
  }
  void user_rule(MigrationClient client, const std::string& client_dir, const std::string& path) {
    auto text = scan_read_text(ctx, client_dir, path);
    // Trimming only tests for a blank file here. The candidate gets the text as read, and
    // imported_rule_text trims it when the rule is written.
    if (!text || trim_unicode(*text).empty()) return;
    admit(rule_candidate(client, path, std::nullopt, *text, true, {}, std::nullopt));
  }
  // Recent folders, settings and keybindings of a VS Code-family User folder (inside the editor's own
  // folder `app_dir`).
  void editor_user_folder(MigrationClient client, const std::string& app_dir, bool with_mcp) {
    const std::string user = join_path(app_dir, {"User"});
    for (const auto& folder : read_recent_folders(scan_read_text(ctx, app_dir, user + "/globalStorage/storage.json"))) {
      admit(project_candidate(client, folder, ctx));
    }
    // The path is Cursor's own whatever client is passed, so this flag is only for Cursor: with
    // another client, Cursor's servers would be listed under that client's name.
    if (with_mcp) {
      admit_all(read_mcp_servers_json(client, scan_read_text(ctx, home({".cursor"}), home({".cursor", "mcp.json"}))));
    }
    admit_all(read_editor_settings(client, scan_read_text(ctx, app_dir, user + "/settings.json")));
    admit_all(map_editor_keybindings(client, scan_read_text(ctx, app_dir, user + "/keybindings.json")));
  }

  void cursor() {
    editor_user_folder(MigrationClient::Cursor, join_path(ctx.app_support, {"Cursor"}), true);
    note(MigrationClient::Cursor, "Composer chat history",
         "Stored in Cursor's private database. Agent transcripts under ~/.cursor/projects appear read-only in "
         "External sessions.");
    // With no visible entries the note is left out, so the user is not told about "0 Cursor
    // skills".
    if (size_t n = visible_entries(home({".cursor"}), "skills-cursor"); n > 0) {
      note(MigrationClient::Cursor, fmt::format("{} Cursor skills", n),
           "Cursor's skill pack targets Cursor-only features. Copy the ones you want into ~/.morvet/skills by hand.");
    }
    note(MigrationClient::Cursor, "Account and API keys",
         "Sign in to Morvet or add a BYOK provider in Settings. Credentials are never copied between tools.");
  }

  void vscode() {
    editor_user_folder(MigrationClient::Vscode, join_path(ctx.app_support, {"Code"}), false);
    if (size_t n = visible_entries(home({".vscode"}), "extensions"); n > 0) {
      note(MigrationClient::Vscode, fmt::format("{} extensions", n),
           "Morvet GUI has no VS Code extension host. Use MCP servers and skills for tool integrations.");
    }
  }

  void claude_code() {
    // ~/.claude.json lies beside Claude Code's folder; a link there may lead only into that folder.
    const auto text = scan_read_text(ctx, home({".claude"}), home({".claude.json"}));
    // Each level is checked before it is entered, so a malformed file or a "projects" value of
    // another type just yields no projects.
    if (text) {
      auto parsed = parse_json(*text);
      if (parsed && parsed->is_object()) {
        auto projects = parsed->find("projects");
        if (projects != parsed->end() && projects->is_object()) {
          std::vector<std::string> paths;
          for (auto it = projects->begin(); it != projects->end(); ++it) {
            const std::string& k = it.key();
            // Keeps keys that look like absolute paths: "/work/app", "C:\app" and "C:/app" pass, a
            // plain "app" does not.
            if (starts_with(k, "/") || k.find(":\\") != std::string::npos || k.find(":/") != std::string::npos) {
              paths.push_back(normalize_path_text(k));
            }
          }
          std::sort(paths.begin(), paths.end());
          for (const auto& p : paths) admit(project_candidate(MigrationClient::ClaudeCode, p, ctx));
        }
      }
    }
    // Stands outside the block above on purpose: servers are read from the same text even when its
    // projects part gave nothing.
    admit_all(read_mcp_servers_json(MigrationClient::ClaudeCode, text));
    user_rule(MigrationClient::ClaudeCode, home({".claude"}), home({".claude", "CLAUDE.md"}));
    note(MigrationClient::ClaudeCode, "Claude Code conversations",
         "Transcripts under ~/.claude/projects appear read-only in External sessions; they are not copied.");
  }

  void codex_servers(const ConfigSections& sections) {
    constexpr std::string_view kPrefix = "mcp_servers.";
    for (const auto& [section, table] : sections) {
      if (!starts_with(section, kPrefix)) continue;
      const std::string name = section.substr(kPrefix.size());
      // The rest of "mcp_servers.files.env" is "files.env"; the dot marks a sub-table, not a
      // server. The "files" section picks it up by name below.
      if (name.find('.') != std::string::npos) continue;
      std::vector<std::string> env;
      if (auto e = sections.find(section + ".env"); e != sections.end()) {
        // Only the variable names are taken. The values stay behind, and mcp_server_block writes
        // the names with empty values.
        for (const auto& [k, v] : e->second) env.push_back(k);
      }
      std::optional<McpTransport> transport;
      auto url = table.find("url");
      // A string url wins over a command. If it is empty the server is skipped, even with a
      // command present; a url of another type falls through to the command.
      if (url != table.end() && url->second.kind == ConfigValue::Kind::String) {
        if (url->second.text.empty()) continue;
        transport = McpHttp{url->second.text};
      } else {
        auto command = table.find("command");
        if (command == table.end() || command->second.kind != ConfigValue::Kind::String || command->second.text.empty()) {
          continue;
        }
        McpStdio stdio{command->second.text, {}};
        if (auto args = table.find("args"); args != table.end() && args->second.kind == ConfigValue::Kind::List) {
          for (const auto& item : args->second.items) {
            // Items that are not strings are dropped and the others keep their order: ["-y", 3]
            // becomes ["-y"].
            if (item.kind == ConfigValue::Kind::String) stdio.args.push_back(item.text);
          }
        }
        transport = std::move(stdio);
      }
      // Both branches above either set the transport or skip the section, so the dereference
      // always has a value.
      admit(mcp_server_candidate(MigrationClient::Codex, name, *transport, env));
    }
  }

  void codex() {
    const std::string codex_dir = home({".codex"});
    const auto config = scan_read_text(ctx, codex_dir, home({".codex", "config.toml"}));
    // Without a config file the section map is empty and no servers are offered; the instructions
    // file and the session index are still read.
    codex_servers(config ? parse_config_sections(*config) : ConfigSections{});
    user_rule(MigrationClient::Codex, codex_dir, home({".codex", "AGENTS.md"}));
    if (auto index = scan_read_text(ctx, codex_dir, home({".codex", "session_index.jsonl"}))) {
      std::vector<std::string> cwds;
      for (std::string_view line : text_lines(*index)) {
        auto parsed = parse_json(line);
        // Each line is parsed on its own, so a broken one costs only its own entry.
        if (!parsed || !parsed->is_object()) continue;
        auto cwd = parsed->find("cwd");
        if (cwd == parsed->end() || !cwd->is_string()) continue;
        std::string p = normalize_path_text(cwd->get_ref<const std::string&>());
        // Paths are compared after normalising, so two spellings of one folder count once. The
        // order of first appearance is kept.
        if (!p.empty() && std::find(cwds.begin(), cwds.end(), p) == cwds.end()) cwds.push_back(std::move(p));
      }
      for (const auto& p : cwds) admit(project_candidate(MigrationClient::Codex, p, ctx));
    }
    note(MigrationClient::Codex, "Codex account",
         "ChatGPT sign-in and API keys stay in ~/.codex. Sign in to Morvet separately.");
  }

  // Decides whether a client is listed and scanned at all. Either trace is enough for Cursor,
  // Claude Code and Codex, while VS Code needs its User folder: a lone ~/.vscode does not count,
  // and its extensions then get no note.
  bool present(MigrationClient c) const {
    switch (c) {
      case MigrationClient::Cursor:
        return scan_dir_exists(ctx, join_path(ctx.app_support, {"Cursor", "User"})) ||
               scan_dir_exists(ctx, home({".cursor"}));
      case MigrationClient::Vscode:
        return scan_dir_exists(ctx, join_path(ctx.app_support, {"Code", "User"}));
      case MigrationClient::ClaudeCode:
        return scan_file_exists(ctx, home({".claude.json"})) || scan_dir_exists(ctx, home({".claude"}));
      case MigrationClient::Codex:
        return scan_file_exists(ctx, home({".codex", "config.toml"})) || scan_dir_exists(ctx, home({".codex"}));
    }
    return false;
  }
};

// Folds ASCII letters only, so titles that differ in the case of an accented letter still sort
// apart.
std::string lower_title(const std::string& t) { return ascii_lower(t); }

// A line's text before a "#" that stands outside quotes.
std::string_view strip_config_comment(std::string_view line) {
  // Holds the quote character that is open, so the other kind does not close it. In name = "it's
  // #1" # note the apostrophe and the first # are plain text, and the cut comes at the second #.
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// Makes quoted and bare names equal: mcp_servers."files" becomes mcp_servers.files, the form
// codex_servers looks up.
std::string without_double_quotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

}  // namespace

Json scan_result_json(const MigrationScanResult& r) {
  Json j = Json::object();
  Json installed = Json::array();
  for (auto c : r.installed) installed.push_back(migration_client_id(c));
  j["installed"] = std::move(installed);
  Json candidates = Json::array();
  for (const auto& c : r.candidates) candidates.push_back(candidate_json(c));
  j["candidates"] = std::move(candidates);
  Json notes = Json::array();
  for (const auto& n : r.notApplicable) {
    notes.push_back(Json{{"client", migration_client_id(n.client)}, {"what", n.what}, {"why", n.why}});
  }
  j["notApplicable"] = std::move(notes);
  j["newIds"] = r.newIds;
  // Tells apart two cases in which newIds is empty: nothing was ever recorded, or nothing new
  // turned up.
  j["hasPreviousImport"] = r.hasPreviousImport;
  return j;
}

// Reads line by line and skips what it cannot use instead of failing. Keys before the first header
// go under the empty section name, and a key given twice in a section keeps its last readable
// value.
ConfigSections parse_config_sections(std::string_view text) {
  ConfigSections sections;
  std::string current;
  for (std::string_view raw : text_lines(text)) {
    const std::string_view line = trim_unicode(strip_config_comment(raw));
    if (line.empty()) continue;
    // A lone "[" does not end in "]", so a matching line has at least two characters and size() -
    // 2 cannot wrap around.
    if (line.front() == '[' && line.back() == ']' && !starts_with(line, "[[")) {
      current = without_double_quotes(trim_unicode(line.substr(1, line.size() - 2)));
      // Records a section even if no keys follow, and leaves the table alone when the header was
      // seen before, so repeated sections merge.
      sections.try_emplace(current);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first "=", so later ones stay in the value: args = ["a=b"] has the key args
    // and the value ["a=b"].
    auto value = parse_config_value(line.substr(eq + 1));
    if (!value) continue;
    sections[current][without_double_quotes(trim_unicode(line.substr(0, eq)))] = std::move(*value);
  }
  return sections;
}

MigrationScanResult scan_client_migration(const ScanContext& ctx, const std::vector<std::string>& roots,
                                          const std::unordered_set<std::string>& seen) {
  ScanRun run{ctx, {}, {}};
  for (auto client : kScanClients) {
    if (!run.present(client)) continue;
    run.result.installed.push_back(client);
    switch (client) {
      case MigrationClient::Cursor: run.cursor(); break;
      case MigrationClient::Vscode: run.vscode(); break;
      case MigrationClient::ClaudeCode: run.claude_code(); break;
      case MigrationClient::Codex: run.codex(); break;
    }
  }

  // The roots are collected before any rule is admitted, since admitting adds to the candidate
  // list walked here. The set also removes repeats and fixes the order in which folders are
  // searched.
  std::set<std::string> workspace_roots;
  for (const auto& c : run.result.candidates) {
    if (const auto* p = std::get_if<ProjectPayload>(&c.payload); p && p->exists) workspace_roots.insert(p->path);
  }
  // The caller's roots are normalised, so that one matching a found project merges with it. Unlike
  // the projects, they are added without looking at whether they exist.
  for (const auto& r : roots) workspace_roots.insert(normalize_path_text(r));
  run.admit_all(scan_workspace_rules(ctx, workspace_roots));

  auto& cs = run.result.candidates;
  // Clients and kinds sort in their enum order, so reordering those enums changes the list the
  // user sees. Equal titles keep the order in which they were found.
  std::stable_sort(cs.begin(), cs.end(), [](const Candidate& a, const Candidate& b) {
    if (a.client != b.client) return a.client < b.client;
    if (a.kind != b.kind) return a.kind < b.kind;
    return lower_title(a.title) < lower_title(b.title);
  });

  run.result.hasPreviousImport = !seen.empty();
  // With nothing recorded, newIds stays empty rather than naming every candidate. With "a"
  // recorded and "a" and "b" found, it holds just "b", in the sorted order.
  if (run.result.hasPreviousImport) {
    for (const auto& c : cs) {
      if (!seen.contains(c.id)) run.result.newIds.push_back(c.id);
    }
  }
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // result would be copied.
  return std::move(run.result);
}

MigrationScanResult run_client_migration_scan(const std::vector<std::string>& project_roots) {
  std::vector<std::string> roots = project_roots;
  for (const auto& p : load_projects()) {
    // Compares the paths as written; different spellings of one folder that slip through are
    // merged later, when the roots are normalised.
    if (p.pathOk && std::find(roots.begin(), roots.end(), p.path) == roots.end()) roots.push_back(p.path);
  }
  ScanContext ctx;
  ctx.home = path_text(user_home_dir());
  // This is where macOS keeps per-user application data, the parent of the editors' "Cursor" and
  // "Code" folders.
  ctx.app_support = join_path(ctx.home, {"Library", "Application Support"});
  MigrationScanResult result = scan_client_migration(ctx, roots, load_migration_seen_ids());
  // Has to happen before the candidates are handed out: apply_client_migration fails those the
  // last scan did not offer in the same form, and it does not record their ids.
  remember_scan_candidates(result.candidates);
  return result;
}

}  // namespace morvet
