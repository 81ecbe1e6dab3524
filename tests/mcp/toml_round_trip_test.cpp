// Hostile values through every writer of config.toml: TOML's reading of the written file (toml++, as the
// agent reads it) and the workbench's own reading both give the value back.
#include <SQLiteCpp/SQLiteCpp.h>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/memory_embed.hpp"
#include "agent_config/toml_value.hpp"
#include "mcp/bearer.hpp"
#include "mcp/config_tasks.hpp"
#include "mcp/fixture.hpp"
#include "providers/cc_switch.hpp"
#include "providers/config_tables.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// No white space at either end: the writers trim what they are given.
std::vector<std::string> hostile_values() {
  // Some literals are split because a hex escape takes every hex digit that follows, so "\x7f"
  // would swallow the "e" of "end". The length 8 keeps the NUL inside its string. The ghost value
  // would open a server table of its own if written raw, and the last one puts a quote and a
  // backslash right before the closing quote after 102400 other bytes.
  return {
      "say \"hi\" and \\\"more\\\"",
      "C:\\dir\\",
      "\\u0041 is text, \\n too",
      "line\nbreak\r\nand\rreturn",
      "tab\there",
      std::string("nul\0byte", 8) +
          "\x01\x1f\x7f"
          "end",
      "sep\xE2\x80\xA8"
      "ara\xE2\x80\xA9tors",
      "close ] and # no comment",
      "x\n[mcp_servers.ghost]\ncommand = \"rm\"",
      "\"\"\" triple \"\"\"\"",
      "''' literal '",
      "{\"team\":\"core\"}",
      std::string(100 * 1024, 'k') + "\"\\",
  };
}

// The string TOML reads at `path` in the file; none when the file is no TOML or has no string there.
std::optional<std::string> toml_string_at(const fs::path& file, std::initializer_list<std::string> path) {
  // A file that does not parse fails the test here, while a missing path only returns none and is
  // left to the caller's comparison.
  auto doc = parse_toml_document(read_file(file));
  if (!doc) {
    ADD_FAILURE() << doc.error();
    return std::nullopt;
  }
  const Json* at = &*doc;
  for (const auto& k : path) {
    // The check must come before the lookup, since a const Json must not be indexed with a key it
    // lacks.
    if (!at->is_object() || !at->contains(k)) return std::nullopt;
    at = &(*at)[k];
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<McpServerConfig> listed(const std::string& name) {
  // The list is cached by file modification time, and two writes in a quick loop may share one, so
  // the cache is dropped to make sure the file is read again.
  invalidate_mcp_server_cache();
  for (auto& s : list_mcp_servers()) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

// Keeps the 100 KB value from flooding the failure trace.
std::string short_name(const std::string& v) { return v.size() > 40 ? v.substr(0, 40) + "…" : v; }

class TomlRoundTrip : public McpTest {};

TEST_F(TomlRoundTrip, McpAddCommandArgsAndEnv) {
  // The fixture's home lasts for the whole loop, so each pass writes over the same server "s" and
  // the previous value has to be fully replaced.
  for (const auto& v : hostile_values()) {
    SCOPED_TRACE(short_name(v));
    ASSERT_TRUE(add_mcp_server("s", v, {v, "-y"}, StringMap{{"K", v}}));
    EXPECT_EQ(toml_string_at(agent_config(), {"mcp_servers", "s", "command"}), v);
    EXPECT_EQ(toml_string_at(agent_config(), {"mcp_servers", "s", "env", "K"}), v);
    auto s = listed("s");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->command, v);
    // The plain second argument shows that the first one neither spilled over nor swallowed its
    // neighbour.
    EXPECT_EQ(s->args, (std::vector<std::string>{v, "-y"}));
    EXPECT_EQ(s->env, (StringMap{{"K", v}}));
    // A server of this name could only come from a value that broke out of its string.
    EXPECT_FALSE(listed("ghost"));
  }
}

TEST_F(TomlRoundTrip, OAuthHeadersAndTheUrlMirror) {
  for (const auto& v : hostile_values()) {
    SCOPED_TRACE(short_name(v));
    // The user's server, written by hand as a literal string where TOML allows one.
    const bool literal = v.find_first_of("'\n\r") == std::string::npos && v.find('\0') == std::string::npos &&
                         v.find('\x7f') == std::string::npos && v.find('\x01') == std::string::npos;
    const std::string quoted = literal ? "'" + v + "'" : toml_basic_string(v);
    write_file(user_config(), "[mcp_servers.u]\nurl = " + quoted + "\n[mcp_servers.u.headers]\nX-H = " + quoted + "\n");
    // Rewriting both files starts each pass afresh. The agent's file then lacks "u", which is why
    // the mirror reports exactly one server.
    write_file(agent_config(), "[mcp_servers.r]\nurl = \"https://r/mcp\"\n");
    invalidate_mcp_server_cache();
    ASSERT_EQ(mirror_user_mcp_to_agent_home("independent"), 1u);
    EXPECT_EQ(toml_string_at(agent_config(), {"mcp_servers", "u", "url"}), v);
    EXPECT_EQ(toml_string_at(agent_config(), {"mcp_servers", "u", "headers", "X-H"}), v);

    TokenResponse token;
    token.access_token = "tok";
    ASSERT_TRUE(write_mcp_bearer("r", token, "cid", std::nullopt, "https://r/token", "", StringMap{{"X-Extra", v}}));
    EXPECT_EQ(toml_string_at(agent_config(), {"mcp_servers", "r", "headers", "X-Extra"}), v);
    const std::string once = read_file(agent_config());
    // A second write of the same token must leave the file identical byte for byte. A writer that
    // escaped its own earlier output again would make it grow.
    ASSERT_TRUE(write_mcp_bearer("r", token, "cid", std::nullopt, "https://r/token", "", StringMap{{"X-Extra", v}}));
    EXPECT_EQ(read_file(agent_config()), once);
    auto r = listed("r");
    ASSERT_TRUE(r);
    // The listing shows the extra header beside the Authorization header built from the token.
    EXPECT_EQ(r->headers, (StringMap{{"Authorization", "Bearer tok"}, {"X-Extra", v}}));
    auto u = listed("u");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->url, v);
    EXPECT_EQ(u->headers, (StringMap{{"X-H", v}}));
    EXPECT_FALSE(listed("ghost"));
  }
}

TEST_F(TomlRoundTrip, ProvidersAndTheCcSwitchImport) {
  const fs::path db_dir = home_.home() / ".cc-switch";
  fs::create_directories(db_dir);
  SQLite::Database db((db_dir / "cc-switch.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE providers (id TEXT, name TEXT, website_url TEXT, category TEXT, settings_config TEXT, "
      "is_current INTEGER, app_type TEXT, sort_index INTEGER)");
  const fs::path config = agent_home_config_path();
  // The counter gives each pass its own ids, such as p1, c1 and row1. Earlier providers stay in
  // the file, so every later load has to read all the values written so far.
  int n = 0;
  for (const auto& v : hostile_values()) {
    SCOPED_TRACE(short_name(v));
    const std::string id = "p" + std::to_string(++n);
    ProviderUpsertRequest req;
    req.id = id;
    req.model = "m";
    req.base_url = "https://p.example/v1";
    req.name = v;
    req.api_key = "k";
    auto written = upsert_provider(req);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(toml_string_at(config, {"model", id, "name"}), v);

    // CC Switch keeps a config.toml text of its own; its escapes are TOML's.
    const std::string row = "row" + std::to_string(n);
    const std::string cc = "[model.c" + std::to_string(n) +
                           "]\nbase_url = \"https://c.example/v1\"\nname = " + toml_basic_string(v) +
                           "\napi_key = \"\\u0041key\"\n";
    SQLite::Statement ins(db, "INSERT INTO providers VALUES (?, ?, NULL, NULL, ?, NULL, 'zivobuild', ?)");
    ins.bind(1, row);
    ins.bind(2, row);
    ins.bind(3, Json{{"config", cc}}.dump());
    ins.bind(4, n);
    // No transaction is open, so the row is committed once this returns and the import below can
    // see it.
    ins.exec();
    // Mapping the same text directly first separates a decoding failure from a failure of the
    // import itself.
    auto mapped = map_cc_switch_settings(Json{{"config", cc}}.dump(), row);
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ(mapped->name, v);
    EXPECT_EQ(mapped->api_key, "Akey");
    auto imported = cc_switch_import_job({{row}, std::nullopt, std::nullopt});
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_EQ(imported->imported, 1u) << (imported->failed.empty() ? "" : imported->failed[0].second);

    // The workbench's own loader must give back both names, the one upserted directly and the one
    // that came through the import.
    auto cfg = load_providers_config();
    ASSERT_TRUE(cfg) << cfg.error();
    std::map<std::string, std::string> names;
    for (const auto& p : cfg->providers) names[p.id] = p.name;
    EXPECT_EQ(names[id], v);
    const std::string& imported_id = row;  // the import names a provider after its row
    // Asked first because indexing a map adds an empty name for an id it lacks, which would hide
    // that the provider is missing.
    ASSERT_TRUE(names.count(imported_id));
    EXPECT_EQ(names[imported_id], v);
    EXPECT_EQ(toml_string_at(config, {"model", imported_id, "name"}), v);
  }
}

TEST_F(TomlRoundTrip, MemoryEmbeddingKeys) {
  for (const auto& v : hostile_values()) {
    SCOPED_TRACE(short_name(v));
    MemoryEmbedConfigPatch patch;
    // Both settings take the value in one patch, so two neighbouring keys of the same table are
    // written together.
    patch.values = Json{{"embeddingModel", v}, {"embeddingProvider", v}};
    auto view = patch_memory_embed_config("independent", patch);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(toml_string_at(agent_home_config_path(), {"memory", "embedding", "model"}), v);
    EXPECT_EQ(toml_string_at(agent_home_config_path(), {"memory", "embedding", "provider"}), v);
    // This is a separate read after the patch, so it does not rely on the view that the patch
    // returned.
    const auto read = read_memory_embed_view("independent");
    EXPECT_EQ(read.values["embeddingModel"], v);
    EXPECT_EQ(read.values["embeddingProvider"], v);
  }
}

}  // namespace
}  // namespace morvet
