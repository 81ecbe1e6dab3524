// The command table and the dispatcher: exact names, argument decoding, sync and async runs, the origin gate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "commands/app_context.hpp"
#include "commands/dispatcher.hpp"

namespace morvet {
namespace {

// Follows a command from its name to its answer: find_command() gives the table entry,
// decode_command_args() checks the arguments against it, and Dispatcher::invoke() runs the bound
// body and answers through a callback. Argument rules are mostly tested on the decoder directly,
// without a dispatcher. Tests that use invoke() bind just the bodies they need and usually wait on
// a promise, because a command that is not synchronous may answer from another thread. The origin
// check is a separate function and is tested by itself.
TEST(CommandTable, HoldsEveryNameOnce) {
  auto t = command_table();
  std::set<std::string_view> names;
  size_t sync = 0;
  for (const auto& c : t) {
    names.insert(c.name);
    sync += c.sync ? 1 : 0;
    EXPECT_GE(c.name.size(), 7u) << c.name;
    EXPECT_LE(c.name.size(), 36u) << c.name;
    // Compares addresses, so the lookup has to return the table's own entry and not a copy. A
    // repeated name would fail here too, since one lookup cannot return both entries.
    EXPECT_EQ(find_command(c.name), &c);
  }
  // Adding or removing a command means changing these numbers. The set has to be as large as the
  // table, which rules out duplicates, and the last count covers the commands that answer in
  // place.
  EXPECT_EQ(t.size(), 374u);
  EXPECT_EQ(names.size(), 374u);
  EXPECT_EQ(sync, 31u);
}

TEST(CommandTable, ExactMatchOnly) {
  EXPECT_NE(find_command("tray_set_busy_count"), nullptr);
  // Each near miss breaks one way a loose match could succeed: case, trailing space, a shorter
  // prefix, a longer name and the empty name.
  for (auto n : {"Tray_set_busy_count", "tray_set_busy_count ", "tray_set_busy", "tray_set_busy_countx", ""}) {
    EXPECT_EQ(find_command(n), nullptr) << n;
  }
}

// One trial of the decoder. The expected text is the whole error, with the prefix that names the
// argument and the command.
struct Decode {
  Json args;
  std::string want;  // empty: decodes
};

TEST(Dispatcher, DecodesTraySetBusyCount) {
  const CommandSpec& entry = *find_command("tray_set_busy_count");
  const std::string prefix = "invalid args `count` for command `tray_set_busy_count`: ";
  // A missing key and a null are reported differently. The whole numbers -1 and 4294967296 have
  // the right type but lie outside u32, whose largest value is 4294967295, so they are invalid
  // values; 2.5 and "3" are invalid types, and the string is not converted.
  std::vector<Decode> cases = {
      {Json::object(), prefix + "command tray_set_busy_count missing required key count"},
      {Json{{"count", nullptr}}, prefix + "invalid type: null, expected u32"},
      {Json{{"count", -1}}, prefix + "invalid value: integer `-1`, expected u32"},
      {Json{{"count", 2.5}}, prefix + "invalid type: floating point `2.5`, expected u32"},
      {Json{{"count", 4294967296ull}}, prefix + "invalid value: integer `4294967296`, expected u32"},
      {Json{{"count", "3"}}, prefix + "invalid type: string \"3\", expected u32"},
      {Json{{"count", 3}, {"extra", true}}, ""},
      {Json{{"count", 0}}, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_command_args(entry, c.args);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.args.dump() << r.error();
      EXPECT_EQ(r->size(), 1u) << "extra keys are dropped";
    } else {
      ASSERT_FALSE(r) << c.args.dump();
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST(Dispatcher, OptionalNullIsAbsentAndTypesAreChecked) {
  const CommandSpec& create = *find_command("session_create");
  // The null projectId must be gone from the result, not passed on as null, so a body has one case
  // to handle for an absent key.
  auto r = decode_command_args(create, Json{{"projectId", nullptr}, {"title", "t"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"title", "t"}}));
  EXPECT_TRUE(decode_command_args(create, Json::object()));
  EXPECT_TRUE(decode_command_args(create, Json::array())) << "a command with only optional keys takes anything";

  const CommandSpec& mcp = *find_command("mcp_add");
  // Elements are checked as well as the container: the list holds a number among its strings, and
  // the map on the next line has a number as a value. The same map with a string value decodes.
  EXPECT_FALSE(decode_command_args(mcp, Json{{"name", "a"}, {"command", "b"}, {"args", Json{"x", 1}}}));
  EXPECT_FALSE(decode_command_args(mcp, Json{{"name", "a"}, {"command", "b"}, {"env", Json{{"K", 1}}}}));
  EXPECT_TRUE(decode_command_args(mcp, Json{{"name", "a"}, {"command", "b"}, {"env", Json{{"K", "v"}}}}));
  const CommandSpec& resize = *find_command("terminal_pty_resize");
  // 70000 is a valid whole number but does not fit in 16 bits, whose largest value is 65535, so
  // the range is checked here before the terminal sees it.
  EXPECT_FALSE(decode_command_args(resize, Json{{"sessionId", "s"}, {"cols", 70000}, {"rows", 1}}));
  const CommandSpec& dispatch = *find_command("official_aux_dispatch");
  EXPECT_TRUE(decode_command_args(dispatch, Json{{"tool", "t"}, {"args", nullptr}})) << "json takes a present null";
  const CommandSpec& settings = *find_command("settings_set");
  // The last argument says that the call came with a bytes payload. The error then speaks of the
  // payload, although the empty object alone would be a missing key.
  auto bytes = decode_command_args(settings, Json::object(), true);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(),
            "invalid args `settings` for command `settings_set`: command settings_set expected a value for key "
            "settings but the IPC call used a bytes payload");
}

// The system reads a path only up to a NUL byte: a path argument holding one is refused, other text is not.
TEST(Dispatcher, APathArgumentWithANulByteIsRefused) {
  // The NUL is added as a single character because a string built from a literal would stop at it
  // and lose the rest.
  const std::string nul = std::string("/var/tmp/d") + '\0' + "junk";
  // The cases cover a plain path, a relative one and lists of paths. For a list the error names
  // the argument and not the position of the bad element.
  struct Case {
    const char* command;
    Json args;
    const char* key;
  } refused[] = {
      {"project_add", {{"path", nul}, {"trust", false}}, "path"},
      {"fs_read_absolute", {{"path", nul}}, "path"},
      {"fs_read_file", {{"projectPath", nul}, {"relative", "a"}}, "projectPath"},
      {"fs_read_file", {{"projectPath", "/p"}, {"relative", "a" + nul}}, "relative"},
      {"path_exists_many", {{"paths", Json::array({"/a", nul})}}, "paths"},
      {"session_set_plugin_dirs", {{"id", "s"}, {"pluginDirs", Json::array({nul})}}, "pluginDirs"},
  };
  for (const auto& c : refused) {
    auto r = decode_command_args(*find_command(c.command), c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), fmt::format("invalid args `{}` for command `{}`: a path must not contain a NUL byte", c.key,
                                     c.command));
  }
  // The same bytes pass inside a prompt, so the rule depends on which argument holds them and not
  // on the value alone.
  EXPECT_TRUE(decode_command_args(*find_command("batch_agents_headless"),
                                  Json{{"projectPath", "/p"}, {"prompt", "a" + nul + "b"}}))
      << "a prompt is no path";
}

// A record argument that is not an object, a record list element that is not one, and an identifier
// that is not one of its set are refused before any body runs.
TEST(Dispatcher, RecordsAndIdentifiersAreCheckedBeforeAnyBody) {
  // Here the expected text is only the part after the prefix; the check at the end of the loop
  // puts the argument and command names in front of it.
  struct Case {
    const char* command;
    const char* key;
    Json value;
    std::string want;  // empty: decodes
  };
  // Each command here must have its record as the last argument, because the loop below takes the
  // record's name from args.back(). A command with another argument after it would give the wrong
  // name.
  const std::vector<std::pair<const char*, const char*>> records = {
      {"client_migration_apply", "args"}, {"audit_ledger_export", "filter"}, {"remote_im_save_instance", "body"},
      {"x_evidence_list", "filter"},       {"always_on_export_legacy", "args"}, {"always_on_decide", "args"},
      {"automation_create", "input"},      {"bot_thread_read", "args"},        {"bot_thread_send", "args"},
      {"cloud_device_sync", "args"},       {"auto_review_instructions_set", "instructions"},
      {"session_plan_chrome_set", "chrome"}};
  std::vector<Case> cases;
  for (const auto& [command, key] : records) {
    const std::string record(find_command(command)->args.back().record);
    ASSERT_FALSE(record.empty()) << command;
    // Four cases for each of the 12 commands, 48 in all. A number, a string and a list are refused
    // by type, while an empty object decodes: the decoder does not look for missing fields, so
    // that is left to later code.
    cases.push_back({command, key, Json(17), "invalid type: integer `17`, expected struct " + record});
    cases.push_back({command, key, Json("x"), "invalid type: string \"x\", expected struct " + record});
    cases.push_back({command, key, Json::array({1}), "invalid type: sequence, expected struct " + record});
    cases.push_back({command, key, Json::object(), ""});
  }
  // A record written as a list of its values without field names. It is accepted for a provider
  // model and for the settings, unlike the records above, which refuse a list.
  const Json positional = Json::array({"a", "b"});
  // For an identifier a wrong type and an unknown name give different errors, and the latter lists
  // the accepted names. "Cursor" is refused because case matters. In a list each element is
  // checked, so the 3 after a good "codex" still fails.
  cases.insert(
      cases.end(),
      {
          {"session_send", "attachments", Json::array({Json::object(), 17}),
           "invalid type: integer `17`, expected struct MessageAttachmentStored"},
          {"session_send", "attachments", Json::array({Json::object()}), ""},
          {"providers_upsert", "models", Json::array({"m"}),
           "invalid type: string \"m\", expected struct ProviderModelEntry"},
          {"providers_upsert", "models", Json::array({positional}), ""},
          {"settings_set", "settings", Json(true), "invalid type: boolean `true`, expected struct AppSettings"},
          {"settings_set", "settings", Json::array({"dark"}), ""},
          {"external_session_read", "kind", Json(17), "invalid type: integer `17`, expected a string"},
          {"external_session_read", "kind", Json::object(), "invalid type: map, expected a string"},
          {"external_session_read", "kind", Json("Cursor"),
           "unknown variant `Cursor`, expected one of `cursor`, `claude_code`, `codex`"},
          {"external_session_read", "kind", Json("claude_code"), ""},
          {"external_sessions_list", "kinds", Json::array({"codex", 3}),
           "invalid type: integer `3`, expected a string"},
          {"external_sessions_list", "kinds", Json("codex"), "invalid type: string \"codex\", expected a sequence"},
          {"external_sessions_list", "kinds", Json::array({"cursor", "codex"}), ""},
      });
  // An attachment's positional form reaches its own reader, which judges the length.
  cases.push_back({"session_send", "attachments", Json::array({Json::array()}), ""});
  for (const auto& c : cases) {
    const CommandSpec& entry = *find_command(c.command);
    // Every other argument well formed, so only the one under test can fail.
    Json args = Json::object();
    for (const ArgSpec& a : entry.args) {
      // Optional arguments are left out, since an absent one cannot cause an error.
      if (a.optional) continue;
      // Gives each required argument the simplest value its type accepts. An identifier has to be
      // a real member of its set, hence "codex"; the types not named here take an empty list.
      switch (a.type) {
        case ArgType::Str: args[std::string(a.key)] = "p"; break;
        case ArgType::Ident: args[std::string(a.key)] = "codex"; break;
        case ArgType::Record: args[std::string(a.key)] = Json::object(); break;
        default: args[std::string(a.key)] = Json::array(); break;
      }
    }
    // Set after the loop, so that the value under test replaces the filler when the argument is
    // itself a required one.
    args[c.key] = c.value;
    auto r = decode_command_args(entry, args);
    const std::string label = std::string(c.command) + " " + c.value.dump();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << label << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.command, c.want));
    }
  }
  // Through the dispatcher: the error comes before the placeholder of a command that is not built.
  Dispatcher d(std::make_shared<AppContext>(), CommandBodies{});
  std::promise<Result<Json>> p;
  // A true result says only that the name is known and an answer will come. The failure arrives
  // through the callback, so the test has to wait for the promise.
  ASSERT_TRUE(d.invoke({"client_migration_apply", Json{{"args", Json::array({1})}}, {}, {}},
                       [&](Result<Json> r) { p.set_value(r); }));
  auto r = p.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `args` for command `client_migration_apply`: invalid type: sequence, expected "
                       "struct ClientMigrationApplyArgs");
}

// A command with an answer already written as text gives it to a caller that takes text, and its value to
// any other caller.
TEST(Dispatcher, TextAnswerOnlyToCallersThatTakeIt) {
  // Both bodies are bound to one name, and they differ for the id "bad": the raw one fails and the
  // other returns a value. That makes it visible which of them ran.
  CommandBodies bodies;
  bodies.bind("session_messages", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return Json::array({args.at("id")});
  });
  bodies.bind_raw("session_messages", [](AppContext&, const Json& args, const Invocation&) -> Result<RawJsonReply> {
    if (args.at("id") == "bad") return fail("no such journal");
    return RawJsonReply{Json::array({args.at("id")}).dump()};
  });
  Dispatcher d(std::make_shared<AppContext>(), std::move(bodies));
  // Turns one invocation into a string whose first word tells which way the answer came: "text"
  // for the raw callback, "value" or "error" for the ordinary one.
  auto call = [&](std::string id, bool takes_text) {
    std::promise<std::string> p;
    auto value = [&](Result<Json> r) { p.set_value(r ? "value " + r->dump() : "error " + r.error()); };
    auto text = [&](RawJsonReply r) { p.set_value("text " + r.text); };
    // A reply built with two callbacks is what marks a caller as taking text; with one callback
    // the dispatcher has to use the value body.
    InvokeReply reply = takes_text ? InvokeReply(value, text) : InvokeReply(value);
    EXPECT_TRUE(d.invoke({"session_messages", Json{{"id", id}}, {}, {}}, reply));
    return p.get_future().get();
  };
  // The quote in the id must be escaped exactly once. Encoding the finished text again as a Json
  // string would add a second layer of quotes and backslashes.
  EXPECT_EQ(call("s\"1", true), R"(text ["s\"1"])");
  EXPECT_EQ(call("s\"1", false), R"(value ["s\"1"])");
  // A failed raw body reports through the ordinary callback, and the value body is not tried
  // instead, since that would have answered ["bad"].
  EXPECT_EQ(call("bad", true), "error no such journal");
  EXPECT_EQ(call("bad", false), R"(value ["bad"])");
}

TEST(Dispatcher, UnknownNamesAreNotTakenAndUnboundOnesAreNotAvailable) {
  auto app = std::make_shared<AppContext>();
  Dispatcher d(app, CommandBodies{});
  bool answered = false;
  // For an unknown name invoke returns false and leaves the callback alone, so the caller has to
  // deal with that case itself. A known name with no body, below, returns true and sends its error
  // through the callback.
  EXPECT_FALSE(d.invoke({"no_such_command", Json::object(), {}, {}}, [&](Result<Json>) { answered = true; }));
  EXPECT_FALSE(answered);
  std::promise<Result<Json>> p;
  EXPECT_TRUE(d.invoke({"projects_list", Json::object(), {}, {}}, [&](Result<Json> r) { p.set_value(r); }));
  auto r = p.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "projects_list: not available in this build");
}

TEST(Dispatcher, SyncAnswersInPlaceAndAsyncInCompletionOrder) {
  CommandBodies b;
  b.bind("tray_refresh", [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return Json("sync"); });
  // Holds the slow body until the test lets it go. The future is shared so that the lambda that
  // captures it can be copied along with the body.
  std::promise<void> release;
  auto released = release.get_future().share();
  b.bind("projects_list", [released](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    released.wait();
    return Json("slow");
  });
  b.bind("sessions_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return Json("fast"); });
  Dispatcher d(std::make_shared<AppContext>(), std::move(b));

  // Written by the callback and read without a lock or a wait, which works only because a
  // synchronous command answers during invoke. The two stars below unwrap the optional and then
  // the result.
  std::optional<Result<Json>> sync;
  ASSERT_TRUE(d.invoke({"tray_refresh", Json::object(), {}, {}}, [&](Result<Json> r) { sync = r; }));
  ASSERT_TRUE(sync.has_value()) << "a synchronous command answers before invoke returns";
  EXPECT_EQ(**sync, Json("sync"));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  // Runs on whichever thread finishes a command, so the list is changed under the lock and the
  // waiting test is woken after each answer.
  auto record = [&](Result<Json> r) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(r->get<std::string>());
    cv.notify_all();
  };
  // The blocked command is started first. The second can finish only if it does not queue behind
  // the first, so this also proves that two commands can run at the same time.
  ASSERT_TRUE(d.invoke({"projects_list", Json::object(), {}, {}}, record));
  ASSERT_TRUE(d.invoke({"sessions_list", Json::object(), {}, {}}, record));
  {
    // The inner block gives the lock back before the slow body is released; its callback needs the
    // same mutex, and so does the second wait below.
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return order.size() == 1; }));
    EXPECT_EQ(order[0], "fast");
  }
  // Released only after "fast" has been seen, so the order is fixed by the test and not by timing.
  release.set_value();
  std::unique_lock<std::mutex> g(mu);
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return order.size() == 2; }));
  EXPECT_EQ(order[1], "slow");
}

TEST(Dispatcher, MissingStateIsReported) {
  CommandBodies b;
  // This body would answer 1. Getting the error shows that the state a command needs is checked
  // before its body runs, and a new AppContext has no host.
  b.bind("mirror_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return Json(1); });
  Dispatcher d(std::make_shared<AppContext>(), std::move(b));
  std::promise<Result<Json>> p;
  d.invoke({"mirror_status", Json::object(), {}, {}}, [&](Result<Json> r) { p.set_value(r); });
  auto r = p.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "state not managed for field `host` on command `mirror_status`");
}

TEST(OriginGate, OnlyTheFrontEndMayInvoke) {
  EXPECT_TRUE(check_invocation_origin("sessions_list", std::string(kAppOrigin)));
  // One trailing slash is allowed after the origin.
  EXPECT_TRUE(check_invocation_origin("sessions_list", std::string(kAppOrigin) + "/"));
  // Other schemes, a web site and a loopback address with a port are refused, and so is a host
  // that merely begins with localhost, which a check of the prefix alone could let through. The
  // error is the same for each and does not repeat the origin.
  for (auto o : {"media://localhost", "sbdl://localhost", "https://example.com", "http://127.0.0.1:1420",
                 "morvet-gui://localhost.evil"}) {
    auto st = check_invocation_origin("sessions_list", o);
    ASSERT_FALSE(st) << o;
    EXPECT_EQ(st.error(), "Command sessions_list not allowed by ACL");
  }
}

}  // namespace
}  // namespace morvet
