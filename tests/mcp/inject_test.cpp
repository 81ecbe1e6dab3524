// The servers a new session gets: element shapes, switches, the auxiliary server, stored tokens and
// the AuthRequired holds.
#include "mcp/fixture.hpp"
#include "mcp/inject.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Builds the MCP server list of a new session from real configuration, credential and settings
// files, and compares the resulting JSON. Each test writes its files in the fixture's temporary
// home, then calls build_session_mcp_servers for the whole list or apply_mcp_credentials for the
// decision on one server. Expiry follows the settable unix clock, while the AuthRequired holds
// follow the separate steady clock. Tests that rewrite the configuration midway must drop the
// server cache first. The script discovery tests at the end use no fixture; they check candidate
// paths and a real install.
class McpInject : public McpTest {
 protected:
  // The flags and the script are captured by value because the hooks run after this call has
  // returned. The home hook captures the fixture itself, which is sound because TearDown clears
  // the hooks before the fixture goes away.
  void aux_hooks(bool custom, bool creds, std::optional<fs::path> script) {
    McpInjectHooks h;
    h.custom_main_model = [custom] { return custom; };
    h.has_official_credentials = [creds] { return creds; };
    h.prepare_aux_home = [this]() -> Result<fs::path> { return home_.app_home() / "agent-home-official"; };
    h.aux_script = [script] { return script; };
    set_mcp_inject_hooks(h);
  }
  // Replaces the whole credential file with one flat entry, always named "remote"; a server of
  // another name has no stored token.
  void credential(uint64_t expires_at, const char* token = "tok") {
    write_file(agent_credentials(),
               Json{{"remote", {{"access_token", token}, {"expires_at", expires_at}}}}.dump());
  }
  static const char* kServers;
};

// Each table serves a case: `local` has a padded command and unsorted variables, `remote` an
// upper-case transport and its own authorization header, `official-aux` claims the reserved name,
// `off` is enabled here but can be switched off elsewhere, and `bare` has only a command.
const char* McpInject::kServers =
    "[mcp_servers.local]\ncommand = \" run \"\n[mcp_servers.local.env]\nb = \"2\"\nA = \"1\"\n"
    "[mcp_servers.remote]\nurl = \" https://mcp.host/x \"\ntransport = \"SSE\"\n"
    "[mcp_servers.remote.headers]\nauthorization = \"Bearer own\"\nX = \"y\"\n"
    "[mcp_servers.official-aux]\ncommand = \"impostor\"\n"
    "[mcp_servers.off]\ncommand = \"c\"\nenabled = true\n"
    "[mcp_servers.bare]\ncommand = \"c\"\n";

TEST_F(McpInject, ElementShapesSwitchesAndTheReservedName) {
  write_file(agent_config(), kServers);
  // The switch in extensions.json wins over `enabled = true` in the configuration.
  write_file(home_.app_home() / "extensions.json", R"({"mcp":{"off":false},"skills":{}})");
  const Json list = build_session_mcp_servers("/tmp");
  // Five tables less the reserved name and the one switched off leave three, sorted by name.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // Empty args and env are sent as empty arrays, not left out.
  EXPECT_EQ(list[0].dump(), R"({"args":[],"command":"c","env":[],"name":"bare"})");
  // The command is trimmed, and the variables are in byte order, so "A" comes before "b".
  EXPECT_EQ(list[1].dump(),
            R"({"args":[],"command":"run","env":[{"name":"A","value":"1"},{"name":"b","value":"2"}],"name":"local"})");
  // The transport becomes the lower-case type. With no credential stored, the server's own
  // authorization header is passed on as written.
  EXPECT_EQ(list[2].dump(),
            R"({"headers":[{"name":"X","value":"y"},{"name":"authorization","value":"Bearer own"}],"name":"remote","type":"sse","url":"https://mcp.host/x"})");
}

TEST_F(McpInject, StoredTokenSentWhenMoreThanSixtySecondsRemain) {
  write_file(agent_config(), "[mcp_servers.remote]\nurl = \"https://mcp.host/x\"\n[mcp_servers.remote.headers]\nAUTHORIZATION = \"Bearer old\"\nX = \"y\"\n");
  // The clock stands at 1000000, so this token ends at 1000061, one second beyond the 60 s margin.
  credential(unix_now + 61);
  // The stored token replaces the user's header whatever the case of its name, and the new header
  // goes last, after X. Without a transport the type is "http".
  EXPECT_EQ(build_session_mcp_servers("/tmp").dump(),
            R"([{"headers":[{"name":"X","value":"y"},{"name":"Authorization","value":"Bearer tok"}],"name":"remote","type":"http","url":"https://mcp.host/x"}])");

  // At 60 s the token counts as expired; without a header of its own the server is left out.
  write_file(agent_config(), "[mcp_servers.remote]\nurl = \"https://mcp.host/x\"\n");
  // The server list is cached, so the rewritten configuration needs this call to be seen.
  invalidate_mcp_server_cache();
  credential(unix_now + 60);
  LogCapture logs;
  EXPECT_EQ(build_session_mcp_servers("/tmp").dump(), "[]");
  EXPECT_TRUE(logs.contains("skip mcpServers inject (would AuthRequired) server=remote decision=Expired"));
}

TEST_F(McpInject, CredentialDecisions) {
  McpServerConfig s;
  s.name = "remote";  // the stored credential's name
  s.url = "https://mcp.host/x";
  struct Case {
    const char* what;
    std::optional<uint64_t> expires_in;  // relative to now; nothing: no credential stored
    const char* token;
    std::optional<std::string> own_header;
    McpInjectDecision want;
  };
  // For an expiring token, the server's own header decides. If it carries the same token, compared
  // without regard to the case of "bearer", it is just as expired; if it carries another one, the
  // server can still be used.
  const std::vector<Case> cases = {
      {"no credential, plain server", std::nullopt, "", std::nullopt, McpInjectDecision::Usable},
      {"valid token", 1000, "tok", std::nullopt, McpInjectDecision::Usable},
      {"expiring, no own header", 60, "tok", std::nullopt, McpInjectDecision::Expired},
      {"expiring, own header holds it", 10, "tok", "bearer tok", McpInjectDecision::Expired},
      {"expiring, own header holds another", 10, "tok", "Bearer other", McpInjectDecision::Usable},
  };
  for (const auto& c : cases) {
    // Clears the credential of the case before, so that a case without one really starts with
    // none.
    fs::remove(agent_credentials());
    if (c.expires_in) credential(unix_now + *c.expires_in, c.token);
    McpServerConfig server = s;
    if (c.own_header) server.headers = StringMap{{"Authorization", *c.own_header}};
    EXPECT_EQ(apply_mcp_credentials(server, unix_now).decision, c.want) << c.what;
  }
  // Only the name differs from the plain server that was usable without a credential; this name
  // makes the absent credential count as Missing.
  McpServerConfig vidrel = s;
  vidrel.name = "my-vidrel";
  fs::remove(agent_credentials());
  EXPECT_EQ(apply_mcp_credentials(vidrel, unix_now).decision, McpInjectDecision::Missing);
}

TEST_F(McpInject, AuthRequiredHoldsTheHostForHalfAnHour) {
  // The host is taken from the URL without its user part and port and in lower case, which gives
  // "mcp.host".
  note_mcp_auth_required(R"(error: AuthRequired resource_metadata="https://U@MCP.Host:8443/x" more)");
  EXPECT_TRUE(auth_required_host_held("mcp.host"));
  McpServerConfig s;
  s.name = "srv";
  s.url = "https://mcp.host/y";
  s.headers = StringMap{{"Authorization", "Bearer own"}};
  // The hold covers the whole host: the report named port 8443 and another path, yet this URL is
  // rejected despite having its own header.
  EXPECT_EQ(apply_mcp_credentials(s, unix_now).decision, McpInjectDecision::Rejected);
  credential(unix_now + 1000);  // a valid stored token is never held back
  McpServerConfig stored = s;
  stored.name = "remote";
  EXPECT_EQ(apply_mcp_credentials(stored, unix_now).decision, McpInjectDecision::Usable);
  // Moves only the steady clock, so the stored token does not age. The hold lasts 1800 s: it
  // stands at 1799 and is gone at exactly 1800.
  steady_offset_s = 1799;
  EXPECT_TRUE(auth_required_host_held("mcp.host"));
  steady_offset_s = 1800;
  EXPECT_FALSE(auth_required_host_held("mcp.host"));

  // This text has neither the exact spelling AuthRequired nor a resource_metadata value, so the
  // URL in it holds nothing. The next report has both, and its value is read without quotes.
  note_mcp_auth_required("authrequired see http://plain.host/ only");
  EXPECT_FALSE(auth_required_host_held("plain.host"));
  note_mcp_auth_required("AuthRequired resource_metadata=http://plain.host/m");
  EXPECT_TRUE(auth_required_host_held("plain.host"));
  invalidate_mcp_server_cache();  // a configuration edit lifts every hold
  EXPECT_FALSE(auth_required_host_held("plain.host"));
}

TEST_F(McpInject, AuxiliaryServerFirst) {
  write_file(agent_config(), kServers);
  const fs::path script = home_.root() / "official-aux-mcp.mjs";
  write_file(script, "// script\n");
  // This scripted `which` answers only for node, which fixes the command expected below.
  home_.add_program("which", "[ \"$1\" = node ] && echo /opt/node/bin/node\n");
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.manualCliPath = fake_agent_path().string();
    return Status{};
  }));
  FakeAgent cli(Json{{"version", "zivo 0.2.120"}});
  const std::string aux_home = (home_.app_home() / "agent-home-official").string();

  // A custom main model, official credentials and a script are all present, so the auxiliary
  // server is offered.
  aux_hooks(true, true, script);
  const Json alone = build_session_mcp_servers("/tmp");
  // The user's servers are left out until officialAuxWithUserMcp is set.
  ASSERT_EQ(alone.size(), 1u) << alone.dump();
  // The dumps are compared as text, so the order of the env entries counts as well.
  const Json want = Json{{"args", {script.string()}},
                         {"command", "/opt/node/bin/node"},
                         {"env", Json::array({Json{{"name", "OFFICIAL_AUX_HOME"}, {"value", aux_home}},
                                              Json{{"name", "OFFICIAL_AUX_MODEL"}, {"value", "morvet-2.1"}},
                                              Json{{"name", "OFFICIAL_AUX_CLI"}, {"value", fake_agent_path().string()}},
                                              Json{{"name", "MORVET_HOME"}, {"value", aux_home}}})},
                         {"name", "official-aux"}};
  EXPECT_EQ(alone[0].dump(), want.dump());

  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.officialAuxWithUserMcp = true;
    return Status{};
  }));
  // No extensions.json exists in this test, so `off` stays in and the user's part has four
  // servers.
  const Json with_user = build_session_mcp_servers("/tmp");
  ASSERT_EQ(with_user.size(), 5u);  // aux, then bare, local, off, remote: the impostor is dropped
  EXPECT_EQ(with_user[0]["command"], "/opt/node/bin/node");
  EXPECT_EQ(with_user[1]["name"], "bare");

  aux_hooks(true, true, std::nullopt);  // no script anywhere: the user's servers alone
  // Four, not five: the reserved name is dropped even when no auxiliary server takes it.
  EXPECT_EQ(build_session_mcp_servers("/tmp").size(), 4u);
  aux_hooks(false, true, script);  // an official main model: no auxiliary server
  EXPECT_EQ(build_session_mcp_servers("/tmp").size(), 4u);
}

TEST(AuxScriptDiscovery, OnlyThePlacesTheWorkbenchPutTheScript) {
  const std::string s = "scripts/official-aux-mcp.mjs";
  auto texts = [](const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
  };
  struct Case {
    const char* exe;  // "" : unreadable
    std::vector<std::string> want;
  };
  // Outside the build tree the folder is found by removing the program name and two folders:
  // /opt/morvet/usr/bin/morvet-gui gives /opt/morvet. The build folder must match as a whole path
  // component, so build-other does not count as build. A program too close to the root yields no
  // candidate.
  const Case cases[] = {
      // A program of the build: the source tree, then its own folder; never the current folder.
      {"/src/tree/build/morvet-gui", {"/src/tree/src/../" + s, "/src/" + s}},
      // An installed program, or one copied out of the build: beside itself only.
      {"/opt/morvet/usr/bin/morvet-gui", {"/opt/morvet/" + s}},
      {"/src/tree/build-other/morvet-gui", {"/src/" + s}},
      // A bundle: its own folder, then the folder holding it.
      {"/opt/App/Contents/MacOS/morvet-gui", {"/opt/App/" + s, "/opt/" + s}},
      {"/morvet-gui", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // An empty string stands for a program path that could not be read and is passed as no path at
    // all.
    const std::optional<fs::path> exe = *c.exe ? std::optional<fs::path>(c.exe) : std::nullopt;
    EXPECT_EQ(texts(official_aux_script_candidates("/src/tree/src", "/src/tree/build", exe)), c.want) << c.exe;
  }
}

TEST(AuxScriptDiscovery, TheBuildFindsTheSourceTreeScript) {
  // The found path is compared in canonical form because the source tree candidate contains a ".."
  // step.
  const auto found = find_official_aux_script();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(fs::path(MORVET_TEST_SOURCE_DIR) / "scripts" / "official-aux-mcp.mjs"));
}

// The install puts the script and its tool table where the installed program looks: three levels
// above usr/bin/morvet-gui in the installed application folder.
TEST(AuxScriptDiscovery, TheInstalledScriptIsWhereTheInstalledProgramLooks) {
  TempDir prefix;
  // The quotes keep each path one shell argument even with spaces in it. Only standard output is
  // discarded, so a failing install still prints its errors.
  const std::string cmd = std::string("'") + MORVET_CMAKE_COMMAND + "' --install '" + MORVET_TEST_BINARY_DIR +
                          "' --component official_aux --prefix '" + prefix.path().string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const fs::path exe = prefix.path() / "usr" / "bin" / "morvet-gui";
  std::optional<fs::path> found;
  std::error_code ec;
  // Empty source and build folders leave only the places derived from the program's own path.
  for (const auto& c : official_aux_script_candidates("", "", exe)) {
    // With the error code argument, an absent candidate gives false instead of throwing.
    if (fs::is_regular_file(c, ec)) {
      found = c;
      break;
    }
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, prefix.path() / "scripts" / "official-aux-mcp.mjs");
  EXPECT_EQ(read_file(*found), read_file(fs::path(MORVET_TEST_SOURCE_DIR) / "scripts" / "official-aux-mcp.mjs"));
  EXPECT_TRUE(fs::is_regular_file(found->parent_path() / "official-aux-tools.json"));
}

}  // namespace
}  // namespace morvet
