// The [mcp_servers.*] reader, the name check and the text edits of one server's tables.
#include <gtest/gtest.h>

#include "agent_config/toml_value.hpp"
#include "mcp/server_config.hpp"

namespace morvet {
namespace {

using Strings = std::vector<std::string>;

// Compares whole configs, so a field the text does not set must be unset in the result as well.
// Rows that expect an empty list cover both text that is no TOML and tables that describe no
// server.
TEST(McpToml, ReaderCases) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<McpServerConfig> want;
  };
  // Builds a server started by a command. A nullopt for args means the key was not in the text,
  // which differs from an empty list.
  auto stdio = [](std::string name, std::string cmd, std::optional<Strings> args) {
    McpServerConfig s;
    s.name = std::move(name);
    s.command = std::move(cmd);
    s.args = std::move(args);
    s.transport = "stdio";
    return s;
  };
  // Takes the config by value, lets f change that copy and returns it, so a row can add fields
  // inside the initializer list.
  auto with = [](McpServerConfig s, auto f) {
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"npx with -y pkg",
       "[mcp_servers.a]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg\"]\n",
       {stdio("a", "npx", Strings{"-y", "pkg"})}},
      {"url gives http",
       "[mcp_servers.r]\nurl = \"https://x/mcp\"\n",
       {with(McpServerConfig{.name = "r"},
             [](auto& s) {
               s.url = "https://x/mcp";
               // The text states no transport; a url without a command is read as http.
               s.transport = "http";
             })}},
      {"a stated transport wins",
       "[mcp_servers.r]\ntransport = \"sse\"\nurl = 'u'\n[mcp_servers.t]\nurl = 'u'\ntransport = \"sse\"\n",
       {with(McpServerConfig{.name = "r"},
             [](auto& s) {
               // The two servers hold the same keys in opposite order: the stated transport wins
               // whether it comes before or after the url.
               s.url = "u";
               s.transport = "sse";
             }),
        with(McpServerConfig{.name = "t"},
             [](auto& s) {
               s.url = "u";
               s.transport = "sse";
             })}},
      {"multi-line args",
       "[mcp_servers.a]\ncommand = \"c\"\nargs = [\n  \"x\",\n  'y',\n]\n",
       {stdio("a", "c", Strings{"x", "y"})}},
      {"a comment holding ] and a literal ending in a backslash",
       "[mcp_servers.a]\ncommand = \"c\"\nargs = [\n  \"a\", # the ] of a note\n  'C:\\lit\\',\n  \"x\\\"y\",\n]\n",
       {stdio("a", "c", Strings{"a", "C:\\lit\\", "x\"y"})}},
      {"a table named inside a multi-line string is text",
       "guide = \"\"\"\nPaste this:\n[mcp_servers.ghost]\ncommand = \"rm\"\n\"\"\"\n[mcp_servers.real]\ncommand = \"c\"\n"
       "note = '''\n[mcp_servers.ghost2]\nurl = \"u\"\n'''\n",
       {stdio("real", "c", std::nullopt)}},
      {"escapes read as TOML reads them",
       "[mcp_servers.a]\ncommand = \"C:\\\\x\\\\\\\"q\\\"\"\nargs = [\"x\\ny\", \"a\\u0001b\", 'c\\d']\n[mcp_servers.a.env]\nK = \"a\\\"b\\\\c\"\n",
       {with(stdio("a", "C:\\x\\\"q\"",
                   Strings{"x\ny",
                           "a\x01"
                           "b",
                           "c\\d"}),
             [](auto& s) {
               // In the TOML text the value is a\"b\\c between quotes, which reads as a"b\c.
               s.env = StringMap{{"K", "a\"b\\c"}};
             })}},
      {"a broken array is no TOML: no servers",
       "[mcp_servers.a]\ncommand = \"c\"\nargs = [\n\"x\",\n[mcp_servers.b]\ncommand = \"d\"\n",
       {}},
      {"TRUE is no TOML boolean: no servers", "[mcp_servers.a]\ncommand = \"c\"\nenabled = TRUE\n", {}},
      {"a quoted true is no boolean",
       "[mcp_servers.a]\ncommand = \"c\"\nenabled = \"true\"\n[mcp_servers.b]\ncommand = \"c\"\nenabled = false\n",
       {stdio("a", "c", std::nullopt), with(stdio("b", "c", std::nullopt), [](auto& s) { s.enabled = false; })}},
      {"a header with a trailing comment is a header",
       "[mcp_servers.a]\ncommand = \"c\"\n[mcp_servers.b] # note\ncommand = \"d\"\n",
       {stdio("a", "c", std::nullopt), stdio("b", "d", std::nullopt)}},
      {"env table before the server table; inline env; other types skipped",
       "[mcp_servers.a.env]\nK = \"v\"\nL = [\"no\"]\n[mcp_servers.a]\ncommand = \"c\"\nargs = [\"x\", 1]\n"
       "[mcp_servers.b]\nenv = { M = \"x\", N = 1 }\ncommand = 'd'\n",
       {with(stdio("a", "c", Strings{"x"}),
             [](auto& s) {
               // The sub-table comes before its server and is still joined to it. The array L and
               // the number 1 in args are dropped one by one; the strings beside them are kept.
               s.env = StringMap{{"K", "v"}};
             }),
        with(stdio("b", "d", std::nullopt),
             [](auto& s) {
               // An inline table is read like a sub-table: M stays, and the number N is left out.
               s.env = StringMap{{"M", "x"}};
             })}},
      {"no command or url, odd tables",
       "[mcp_servers.a]\nargs = [\"x\"]\n[mcp_servers]\ncommand = \"c\"\n[[mcp_servers.b]]\ncommand = \"c\"\n",
       {}},
      {"quoted names; byte order",
       "[mcp_servers.b]\ncommand = \"x\"\n[mcp_servers.\"B\"]\ncommand = 'c'\n",
       {stdio("B", "c", std::nullopt), stdio("b", "x", std::nullopt)}},
      {"dotted names are sub-tables",
       "[mcp_servers.a.tools]\nurl = \"u\"\n[mcp_servers.h.headers]\nX = \"1\"\n[mcp_servers.h]\nurl = \"v\"\n",
       {with(McpServerConfig{.name = "h"},
             [](auto& s) {
               // The url under [mcp_servers.a.tools] belongs to that sub-table, so no server "a"
               // comes of it; only "h" is listed.
               s.url = "v";
               s.transport = "http";
               s.headers = StringMap{{"X", "1"}};
             })}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mcp_servers_toml(c.text), c.want) << c.what;
  EXPECT_TRUE(parse_mcp_servers_toml("").empty());
}

// A large file's servers are kept by its text: each read must give the servers of the text as it is now,
// an edit of the same size, a text of no TOML and the first text back among them.
TEST(McpToml, EachReadOfALargeTextGivesItsOwnServers) {
  std::string filler;
  // Adds unrelated project tables until the text passes 200 KiB, large enough for the kept result
  // to come into play.
  for (int i = 0; filler.size() < 200 * 1024; ++i)
    filler += "[projects.\"/src/p-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
  // The server goes after the filler, so texts that differ only in their server share a long
  // common beginning.
  auto text = [&](std::string_view server) { return filler + std::string(server); };
  // Shortens a server to name=command, so "a" with command "c" becomes "a=c" and a row can state
  // its result in one word.
  auto names = [](const std::vector<McpServerConfig>& servers) {
    Strings out;
    for (const auto& s : servers) out.push_back(s.name + "=" + s.command.value_or(""));
    return out;
  };
  // The order of the rows matters: each text is read right after the one above it, so a result
  // kept from the previous row would show up as a wrong server. The third row differs from the
  // second by a single byte.
  const struct {
    const char* what;
    std::string text;
    Strings want;
  } states[] = {
      {"first", text("[mcp_servers.a]\ncommand = \"c\"\n"), {"a=c"}},
      {"the same bytes again", text("[mcp_servers.a]\ncommand = \"c\"\n"), {"a=c"}},
      {"an edit of the same size", text("[mcp_servers.a]\ncommand = \"d\"\n"), {"a=d"}},
      {"renamed", text("[mcp_servers.b]\ncommand = \"d\"\n"), {"b=d"}},
      {"no TOML", text("[mcp_servers.b]\ncommand = \"d\n"), {}},
      {"the first text back", text("[mcp_servers.a]\ncommand = \"c\"\n"), {"a=c"}},
  };
  for (const auto& st : states) {
    EXPECT_EQ(names(parse_mcp_servers_toml(st.text)), st.want) << st.what;
    // read_mcp_servers_toml gives no value for text that is no TOML, where the parse function
    // gives an empty list. In this table the broken row is the one with an empty want, so
    // emptiness can stand for it.
    EXPECT_EQ(read_mcp_servers_toml(st.text).has_value(), !st.want.empty()) << st.what;
  }
}

TEST(McpToml, NameCheck) {
  const std::string ok64(64, 'a');
  // The blanks are trimmed before the length is measured, so 64 letters with blanks around them
  // still pass.
  EXPECT_EQ(validate_mcp_server_name("  " + ok64 + " ").value(), ok64);
  const std::string two = "\xc3\xa9";  // a two-byte letter
  // One byte plus 32 two-byte letters is 65 bytes but just 33 letters: refused as too long, so the
  // limit counts bytes. With 31 letters the name has 63 bytes, gets past the length check and
  // fails on its characters.
  std::string long65 = "a";
  for (int i = 0; i < 32; ++i) long65 += two;
  std::string short63 = "a";
  for (int i = 0; i < 31; ++i) short63 += two;
  // The rows also fix the order of the checks: a blank name first, then the length, then the first
  // character, then the rest. long65 would fail on its characters as well but is reported as too
  // long.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {ok64 + "a", "MCP server name too long (max 64)"},
      {long65, "MCP server name too long (max 64)"},
      {short63, "MCP server name may only contain letters, digits, _ and -"},
      {two + "a", "MCP server name must start with a letter or digit"},
      {"-a", "MCP server name must start with a letter or digit"},
      {"_a", "MCP server name must start with a letter or digit"},
      {"a.b", "MCP server name may only contain letters, digits, _ and -"},
      {"a b", "MCP server name may only contain letters, digits, _ and -"},
      {"a]\n[x", "MCP server name may only contain letters, digits, _ and -"},
      {"   ", "MCP server name required"},
  };
  for (const auto& [name, error] : refused) EXPECT_EQ(validate_mcp_server_name(name).error(), error) << name;
}

TEST(McpToml, RemoveAndUpsert) {
  const std::string text =
      "top = 1\r\n\r\n\r\n[mcp_servers.a]\r\nurl = \"u\"\r\n# note\r\n[mcp_servers.a.headers]\r\nX = \"1\"\r\n"
      "[mcp_servers.ab]\r\nurl = \"v\"\r\n[mcp_servers.b]\r\ncommand = \"c\"";
  // The text comes back with plain line feeds in place of CRLF. The note and the headers sub-table
  // go with the server, "ab" stays although its name begins with "a", and the two blank lines
  // shrink to one. The missing line break at the end is not added.
  EXPECT_EQ(remove_mcp_server_section(text, "a"),
            "top = 1\n\n[mcp_servers.ab]\nurl = \"v\"\n[mcp_servers.b]\ncommand = \"c\"");
  // A header with a trailing comment ends the server's tables: the next table is never cut with them.
  EXPECT_EQ(remove_mcp_server_section("[mcp_servers.s]\nurl = \"u\"\n[features] # mine\nk = true\n", "s"),
            "[features] # mine\nk = true\n");
  // The sub-table's header carries a comment too, and it must still be recognised as part of "s"
  // and removed.
  EXPECT_EQ(remove_mcp_server_section("[mcp_servers.s]\nurl = \"u\"\n[mcp_servers.s.env] # c\nK = \"v\"\n[x]\n", "s"),
            "[x]\n");
  // A blank line left last goes with the join; white-space lines count as blank but keep their text.
  EXPECT_EQ(remove_mcp_server_section("[x]\nk = 1\n\n[mcp_servers.s]\nurl = \"u\"\n", "s"), "[x]\nk = 1\n");
  // Of the two white-space lines the one with two spaces is kept as written and the one with the
  // tab goes.
  EXPECT_EQ(remove_mcp_server_section("a = 1\n  \n\t\n[mcp_servers.s]\nurl = \"u\"\n", "s"), "a = 1\n  \n");
  // The url is trimmed, its quote and backslash are escaped, and the headers come out in byte
  // order, "A" before "b".
  EXPECT_EQ(upsert_mcp_server_block("", "s", " https://h/\"q\\ ", StringMap{{"b", "x\\y"}, {"A", "1"}}, "http"),
            "[mcp_servers.s]\nurl = \"https://h/\\\"q\\\\\"\nenabled = true\ntransport = \"http\"\n\n"
            "[mcp_servers.s.headers]\nA = \"1\"\nb = \"x\\\\y\"\n");
  // Without headers or a transport neither is written. The old block is replaced rather than
  // doubled, and one blank line sets it off from the text before.
  EXPECT_EQ(upsert_mcp_server_block("x = 1\n[mcp_servers.s]\nurl = \"old\"\n\n", "s", "u", std::nullopt, std::nullopt),
            "x = 1\n\n[mcp_servers.s]\nurl = \"u\"\nenabled = true\n");
  // Outside text can never end a line or open a table.
  const std::string hostile =
      upsert_mcp_server_block("", "s", "u\"\n[evil]", StringMap{{"K", "v\"\n[evil]"}}, "x\n[evil]");
  // Checked in two ways: what the reader finds may only be named "s", and the raw text may hold no
  // line that begins with [evil].
  for (const auto& s : parse_mcp_servers_toml(hostile)) EXPECT_EQ(s.name, "s");
  EXPECT_EQ(hostile.find("\n[evil]"), std::string::npos);
  // A header name with a blank in it is left out altogether, not quoted.
  EXPECT_EQ(upsert_mcp_server_block("", "s", "u", StringMap{{"bad key", "v"}}, std::nullopt).find("bad key"),
            std::string::npos);
}

// Text inside a multi-line string that looks like a server's table is never cut or edited as one.
TEST(McpToml, EditsSeeOnlyRealTables) {
  // The guide holds a server header inside a multi-line string. A search by lines would take it
  // for the real table, while a TOML reader sees only text.
  const std::string guide = "[docs]\nguide = \"\"\"\n[mcp_servers.s]\nurl = \"in the guide\"\n\"\"\"\n";
  const std::string text = guide + "[mcp_servers.s]\nurl = \"u\"\n";
  // With a real table after the guide, just that table goes and the guide comes back byte for
  // byte; without one, nothing is cut.
  EXPECT_EQ(remove_mcp_server_section(text, "s"), guide);
  EXPECT_EQ(remove_mcp_server_section(guide, "s"), guide);
  // The guide has no real table for "s", so a full block is appended after it, with one blank line
  // between.
  const std::string added = set_mcp_server_headers(guide, "s", "u", "http", StringMap{{"Authorization", "Bearer t"}});
  EXPECT_TRUE(added.starts_with(guide + "\n[mcp_servers.s]\nurl = \"u\"\n")) << added;
  const auto servers = parse_mcp_servers_toml(added);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].url, "u");
  EXPECT_EQ(servers[0].headers, (StringMap{{"Authorization", "Bearer t"}}));
}

TEST(McpToml, HeadersKeepTheRestOfTheTable) {
  // The table has a command, args, a disabled flag and an env table beside the url and headers, so
  // anything the edit loses or resets shows up in the result.
  const std::string text =
      "[mcp_servers.s]\ncommand = \"npx\"\nargs = [\"-y\"]\nurl = \"old\"\nenabled = false\n\n"
      "[mcp_servers.s.env]\nK = \"v\"\n\n[mcp_servers.s.headers]\nAuthorization = \"Bearer old\"\n\n[other]\nk = 1\n";
  // The url and the Authorization value change where they stand. The transport was not there
  // before, so its line goes in just before the next header, after the blank line.
  const std::string out =
      set_mcp_server_headers(text, "s", "https://h/", "http", StringMap{{"Authorization", "Bearer new"}});
  // Only the values TOML reads differently change, each on its own line.
  EXPECT_EQ(out,
            "[mcp_servers.s]\ncommand = \"npx\"\nargs = [\"-y\"]\nurl = \"https://h/\"\nenabled = false\n\n"
            "transport = \"http\"\n[mcp_servers.s.env]\nK = \"v\"\n\n[mcp_servers.s.headers]\n"
            "Authorization = \"Bearer new\"\n\n[other]\nk = 1\n");
  // Reads the result back, so the test holds for what TOML makes of the text and not just for its
  // spelling.
  auto servers = parse_mcp_servers_toml(out);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].command, "npx");
  EXPECT_EQ(servers[0].args, Strings{"-y"});
  EXPECT_EQ(servers[0].url, "https://h/");
  // The server was switched off and must stay so; a freshly written block would say enabled =
  // true.
  EXPECT_EQ(servers[0].enabled, false);
  EXPECT_EQ(servers[0].env, (StringMap{{"K", "v"}}));
  EXPECT_EQ(servers[0].headers, (StringMap{{"Authorization", "Bearer new"}}));
  EXPECT_NE(out.find("[other]\nk = 1\n"), std::string::npos);
  // Headers written inside the server's table stay there, inline or as dotted keys.
  const std::string inline_text =
      "[mcp_servers.s]\nurl = \"u\"\nheaders = { X = 'a\\b', Authorization = \"old\" }\n[t]\n";
  // The inline table is written anew as a whole: its keys are sorted and the literal 'a\b' becomes
  // "a\\b", which is the same value. No transport line is added although http is passed; the
  // reader already gives http for a table with just a url.
  EXPECT_EQ(set_mcp_server_headers(inline_text, "s", "u", "http", {{"X", "a\\b"}, {"Authorization", "Bearer n"}}),
            "[mcp_servers.s]\nurl = \"u\"\nheaders = { Authorization = \"Bearer n\", X = \"a\\\\b\" }\n[t]\n");
  const std::string dotted = "[mcp_servers.s]\nurl = \"u\"\nheaders.X = 'a\\b'\nheaders.Authorization = \"old\"\n";
  // With dotted keys only the Authorization line changes. X has the same value as before, so its
  // line keeps its literal quotes.
  EXPECT_EQ(set_mcp_server_headers(dotted, "s", "u", "http", {{"X", "a\\b"}, {"Authorization", "Bearer n"}}),
            "[mcp_servers.s]\nurl = \"u\"\nheaders.X = 'a\\b'\nheaders.Authorization = \"Bearer n\"\n");
  // A server with no table gets the whole block.
  EXPECT_EQ(set_mcp_server_headers("", "n", "u", "http", StringMap{{"Authorization", "Bearer t"}}),
            "[mcp_servers.n]\nurl = \"u\"\nenabled = true\ntransport = \"http\"\n\n[mcp_servers.n.headers]\n"
            "Authorization = \"Bearer t\"\n");
}

// One server written in each way TOML allows, among a top-level key, another server and another table.
struct Spelling {
  const char* name;
  const char* text;
  bool inside_inline = false;  // the server sits inside one inline table with the others: refused
};
// The rows differ in spelling but share their content: "real" runs "r", "other" runs "o", and a
// model key and a features table stand around them. The tests below rely on these names, and on
// there being exactly one other server, so a new row has to keep to them.
const Spelling kSpellings[] = {
    {"header",
     "model = \"m\"\n[mcp_servers.real]\ncommand = \"r\"\n[mcp_servers.other]\ncommand = \"o\"\n[features]\nx = true\n"},
    {"spaced, quoted header with a comment",
     "model = \"m\"\n[ mcp_servers . \"real\" ]  # comment\ncommand = \"r\"\nargs = [\n  \"a\",\n]\n"
     "[mcp_servers.other]\ncommand = \"o\"\n[features]\nx = true\n"},
    {"literal-quoted header and a sub-table elsewhere",
     "model = \"m\"\n[mcp_servers.'real']\ncommand = \"r\"\n[mcp_servers.other]\ncommand = \"o\"\n"
     "[mcp_servers.real.env]\nK = \"v\"\n[features]\nx = true\n"},
    {"dotted keys at the top",
     "model = \"m\"\nmcp_servers.real.command = \"r\"\nmcp_servers . real . args = [\"a\"]  # two\n"
     "[mcp_servers.other]\ncommand = \"o\"\n[features]\nx = true\n"},
    {"dotted keys under [mcp_servers]",
     "model = \"m\"\n[mcp_servers]\nreal.command = \"r\"\nother.command = \"o\"\n\"real\".env.K = \"v\"\n[features]\nx = true\n"},
    {"an inline table under [mcp_servers], its array over lines",
     "model = \"m\"\n[mcp_servers]\nreal = { command = \"r\", args = [\n  \"a\",\n] }\nother = { command = \"o\" }\n"
     "[features]\nx = true\n"},
    {"an inline table as a dotted key",
     "model = \"m\"\nmcp_servers.real = { command = \"r\" }\n[mcp_servers.other]\ncommand = \"o\"\n[features]\nx = true\n"},
    {"inside one inline table of all servers",
     "model = \"m\"\nmcp_servers = { real = { command = \"r\" }, other = { command = \"o\" } }\n[features]\nx = true\n",
     true},
};

// The file as TOML reads it, without one server (and without an mcp_servers left empty).
Json read_without(const std::string& text, const std::string& name) {
  auto doc = parse_toml_document(text);
  // A non-fatal check, since the function returns a value. On unreadable text the failure is
  // recorded with the text itself, and null is returned.
  EXPECT_TRUE(doc) << doc.error() << "\n" << text;
  if (!doc) return nullptr;
  // Goes through the dumped text to turn the TOML document into plain JSON that can be edited and
  // compared.
  Json out = nlohmann::json::parse(doc->dump());
  if (out.contains("mcp_servers")) {
    out["mcp_servers"].erase(name);
    // Without this, a text whose last server was cut would differ from one that never had an
    // mcp_servers table.
    if (out["mcp_servers"].empty()) out.erase("mcp_servers");
  }
  // Objects in nlohmann::json keep their keys sorted, so two documents compare equal whatever
  // order their tables were written in.
  return nlohmann::json::parse(out.dump());
}

TEST(McpToml, RemoveCutsTheServerHoweverItIsSpelled) {
  for (const auto& sp : kSpellings) {
    SCOPED_TRACE(sp.name);
    auto cut = cut_mcp_server(sp.text, "real");
    // Here the servers share one inline table, and the cut must refuse with a message instead of
    // rewriting the others along with it.
    if (sp.inside_inline) {
      ASSERT_FALSE(cut);
      EXPECT_NE(cut.error().find("cannot be removed in place"), std::string::npos) << cut.error();
      continue;
    }
    ASSERT_TRUE(cut) << cut.error();
    auto after = parse_toml_document(*cut);
    ASSERT_TRUE(after) << after.error() << "\n" << *cut;
    // Asks the parsed document and not the text, so a server left behind in another spelling would
    // still be found.
    EXPECT_FALSE(after->contains("mcp_servers") && (*after)["mcp_servers"].contains("real")) << *cut;
    // Everything but the server must read as it did before: the model, the features and the other
    // server.
    EXPECT_EQ(read_without(*cut, "real"), read_without(sp.text, "real")) << *cut;
    EXPECT_EQ(parse_mcp_servers_toml(*cut).size(), 1u) << *cut;
    // A server of another name is no part of it.
    auto none = cut_mcp_server(sp.text, "rea");
    ASSERT_TRUE(none);
    // "rea" is the beginning of "real" but not its name, so the text must come back byte for byte.
    EXPECT_EQ(*none, sp.text);
  }
}

TEST(McpToml, AddPutsTheServerBesideAnySpellingOrRefuses) {
  // Its command is "new", unlike the "r" in the spellings, so the test can tell the added block
  // from the old server.
  const std::string block = "[mcp_servers.real]\ncommand = \"new\"\nargs = []\nenabled = true\n";
  for (const auto& sp : kSpellings) {
    // "ttadd" is not in any of the texts and is put beside the others; "real" is there already and
    // must be replaced.
    for (const char* name : {"ttadd", "real"}) {
      SCOPED_TRACE(testing::Message() << sp.name << ", adding " << name);
      std::string b = block;
      // The first "real" in the block is the one in the header, so swapping those 4 characters
      // renames the table and nothing else.
      b.replace(b.find("real"), 4, name);
      auto put = put_mcp_server_block(sp.text, name, b);
      if (sp.inside_inline) {
        // The single inline table cannot take a server from outside, so a new name and a known one
        // are both refused.
        ASSERT_FALSE(put);
        EXPECT_NE(put.error().find("in place"), std::string::npos) << put.error();
        continue;
      }
      ASSERT_TRUE(put) << put.error();
      auto after = parse_toml_document(*put);
      ASSERT_TRUE(after) << after.error() << "\n" << *put;
      // For "real" this shows that the old command gave way; for "ttadd", that the new table
      // landed under mcp_servers.
      EXPECT_EQ((*after)["mcp_servers"][name]["command"], "new") << *put;
      EXPECT_EQ((*after)["mcp_servers"]["other"]["command"], "o") << *put;
      // Leaves the added name out on both sides. Adding "ttadd" must therefore keep "real" as it
      // was, while replacing "real" must keep all the rest.
      Json rest = read_without(*put, name);
      Json was = read_without(sp.text, name);
      EXPECT_EQ(rest, was) << *put;
    }
  }
}

}  // namespace
}  // namespace morvet
