// The automation store and its commands: the file's form, strict reading, defaults and error order.
#include <gtest/gtest.h>

#include "automations/store.hpp"
#include "core/paths.hpp"
#include "support/command_bodies.hpp"

namespace morvet {
namespace {

// Drives the automation commands against a real automations.json in a temporary home and checks
// both the reply and the bytes on disk. Tests either create records through the command or write
// the file by hand, then call a command or the store functions and read the file back. The file is
// the state that calls share, so each step sees what the earlier ones saved, and a failed command
// must leave it as it was.
class AutomationCommands : public test::CommandBodiesTest {
 protected:
  fs::path file() const { return app_home_dir() / "automations.json"; }
  // A failed create is recorded without ending the test; the caller then gets a null Json.
  Json create(const Json& input) {
    auto r = call("automation_create", {{"input", input}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // Files beside automations.json that a fault set aside.
  size_t set_aside() const {
    // With the error_code form an unreadable directory gives an empty range, so the count is 0
    // instead of an exception.
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_home_dir(), ec))
      n += e.path().filename().string().find(".corrupt-") != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(AutomationCommands, CreateWithTitleAndPromptOnlyWritesTheFullRecord) {
  Json a = create({{"title", "  Nightly \t"}, {"prompt", "\nCheck the build\n"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  // The list is not alphabetical, so this also pins the order in which the keys are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "prompt", "enabled", "projectId", "modelId", "effort",
                                            "frequency", "time", "weekdays", "notify", "createdAt", "updatedAt",
                                            "lastRunAt", "nextRunAt"}));
  EXPECT_EQ(a["title"], "Nightly");
  EXPECT_EQ(a["prompt"], "Check the build");
  EXPECT_EQ(a["frequency"], "daily");
  EXPECT_EQ(a["time"], "09:00");
  EXPECT_EQ(a["notify"], "all");
  EXPECT_EQ(a["weekdays"], Json::array());
  EXPECT_EQ(a["enabled"], true);
  for (const char* k : {"projectId", "modelId", "effort", "lastRunAt", "nextRunAt"}) EXPECT_TRUE(a[k].is_null()) << k;
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(a["createdAt"], a["updatedAt"]);
  const std::string text = test::read_file(file());
  // The reply and the stored record must be the same: the whole file equals an array holding just
  // the reply.
  EXPECT_EQ(text, Json::array({a}).dump(2)) << "two-space indent";
  EXPECT_NE(text.back(), '\n');
  // Unset values are written as null and not left out. The four spaces are two for the array and
  // two for the record.
  EXPECT_NE(text.find("\n    \"projectId\": null,"), std::string::npos);
}

TEST_F(AutomationCommands, GivenTextsKeepTheirCaseAndEmptyStaysEmpty) {
  Json a = create({{"title", "T"}, {"prompt", "P"}, {"frequency", " Weekly "}, {"time", ""}, {"weekdays", {5, 1, 1}},
                   {"nextRunAt", "2025-06-01T11:00:00+02:00"}, {"projectId", " p1 "}});
  // The outer spaces go but the capital stays; projectId below keeps even its spaces.
  EXPECT_EQ(a["frequency"], "Weekly");
  // The 09:00 default is for an absent time only; a given empty text is kept.
  EXPECT_EQ(a["time"], "");
  // Weekdays are neither sorted nor freed of duplicates.
  EXPECT_EQ(a["weekdays"], Json::array({5, 1, 1}));
  // Times are stored in UTC: 11:00 at +02:00 becomes 09:00Z.
  EXPECT_EQ(a["nextRunAt"], "2025-06-01T09:00:00Z");
  EXPECT_EQ(a["projectId"], " p1 ");
}

TEST_F(AutomationCommands, ErrorsComeInTheirOrderAndWriteNothing) {
  // Both fields are blank here, and the title is the one reported.
  EXPECT_EQ(call("automation_create", {{"input", {{"title", " "}, {"prompt", ""}}}}).error(), "title empty");
  EXPECT_EQ(call("automation_create", {{"input", {{"title", "T"}, {"prompt", "\t"}}}}).error(), "prompt empty");
  EXPECT_FALSE(fs::exists(file()));
  // The id is looked up before the input's texts are checked, so the blank title goes unmentioned.
  EXPECT_EQ(call("automation_update", {{"id", "nope"}, {"input", {{"title", ""}, {"prompt", ""}}}}).error(),
            "automation not found");
  Json a = create({{"title", "T"}, {"prompt", "P"}});
  // Snapshot with one valid record; the failing update, delete, enable and run calls below must
  // leave these bytes alone.
  const std::string before = test::read_file(file());
  EXPECT_EQ(call("automation_update", {{"id", a["id"]}, {"input", {{"title", ""}, {"prompt", "x"}}}}).error(),
            "title empty");
  EXPECT_EQ(call("automation_delete", {{"id", "nope"}}).error(), "automation not found");
  EXPECT_EQ(call("automation_set_enabled", {{"id", "nope"}, {"enabled", false}}).error(), "automation not found");
  // A date without a time is not accepted; the parser runs out of text after the day.
  EXPECT_EQ(call("automation_mark_run", {{"id", a["id"]}, {"lastRunAt", "2025-06-01"}}).error(),
            "premature end of input");
  // The lastRunAt is valid, but the bad nextRunAt rejects the whole call, so neither is saved. A
  // single space is not the same as the empty text, which clears the time.
  EXPECT_EQ(call("automation_mark_run", {{"id", a["id"]}, {"lastRunAt", "2025-06-01T09:00:00Z"}, {"nextRunAt", " "}})
                .error(),
            "input contains invalid characters");
  EXPECT_EQ(test::read_file(file()), before);
  // An absent prompt fails while the arguments are decoded, with a different message from the
  // blank prompt above.
  EXPECT_NE(call("automation_create", {{"input", {{"title", "T"}}}}).error().find("missing field `prompt`"),
            std::string::npos);
  // 300 is outside what a weekday accepts, and the error names both the argument and the command.
  EXPECT_NE(call("automation_create", {{"input", {{"title", "T"}, {"prompt", "P"}, {"weekdays", {300}}}}})
                .error()
                .find("invalid args `input` for command `automation_create`"),
            std::string::npos);
}

TEST_F(AutomationCommands, UpdateReplacesTheRunSettingsAndKeepsWhatIsNotGiven) {
  Json a = create({{"title", "T"}, {"prompt", "P"}, {"projectId", "p1"}, {"frequency", "weekly"},
                   {"nextRunAt", "2025-06-01T09:00:00Z"}});
  // Three kinds of omission meet here: projectId is absent and gets cleared, frequency is absent
  // and is kept, and nextRunAt is null and is kept as well.
  auto u = call("automation_update", {{"id", a["id"]}, {"input", {{"title", " T2 "}, {"prompt", "P2"}, {"nextRunAt", nullptr}}}});
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ((*u)["title"], "T2");
  EXPECT_TRUE((*u)["projectId"].is_null()) << "an update without projectId removes the project";
  EXPECT_EQ((*u)["frequency"], "weekly");
  EXPECT_EQ((*u)["nextRunAt"], "2025-06-01T09:00:00Z");
  EXPECT_EQ((*u)["createdAt"], a["createdAt"]);
}

TEST_F(AutomationCommands, MarkRunSetEnabledDeleteAndList) {
  Json a = create({{"title", "A"}, {"prompt", "P"}, {"nextRunAt", "2025-06-01T09:00:00Z"}});
  Json b = create({{"title", "B"}, {"prompt", "P"}});
  auto listed = call("automations_list");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["id"], b["id"]) << "newest first";
  auto off = call("automation_set_enabled", {{"id", a["id"]}, {"enabled", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ((*off)["nextRunAt"], "2025-06-01T09:00:00Z");
  // Changing a record counts as an update, so a moves ahead of b, which was created later.
  EXPECT_EQ((*call("automations_list"))[0]["id"], a["id"]) << "the change made it the newest";
  // An empty nextRunAt removes the planned time, whereas null in an update keeps it. The half
  // second comes back as three digits: 11:30:00.5 at +02:00 is 09:30:00.500Z.
  auto ran = call("automation_mark_run",
                  {{"id", a["id"]}, {"lastRunAt", "2025-06-01T11:30:00.5+02:00"}, {"nextRunAt", ""}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ((*ran)["lastRunAt"], "2025-06-01T09:30:00.500Z");
  EXPECT_TRUE((*ran)["nextRunAt"].is_null());
  // A successful delete answers JSON null.
  EXPECT_EQ(*call("automation_delete", {{"id", a["id"]}}), Json(nullptr));
  EXPECT_EQ(call("automations_list")->size(), 1u);
}

TEST_F(AutomationCommands, AbsentKeysReadAsDefaultsAndUnknownKeysGo) {
  // No enabled, frequency or notify key here, and one key the store does not know.
  test::write_file(file(), R"([{"id":"a","title":"T","prompt":"P","projectId":null,"extra":1,
    "createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T02:00:00+02:00"}])");
  auto list = load_automations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[0].frequency, "daily");
  // The record already reads as enabled; the call is made for the rewrite, which drops the unknown
  // key and writes the defaults out.
  ASSERT_TRUE(set_automation_enabled("a", true));
  const std::string text = test::read_file(file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find(R"("notify": "all")"), std::string::npos);
}

TEST_F(AutomationCommands, AnUnreadableFileIsSetAsideNotOverwritten) {
  const char* good = R"({"id":"x","title":"T","prompt":"P","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"})";
  // Four faults, one per pass: a weekday out of range beside a good record, the id key given
  // twice, null for enabled, and text that is not JSON. The doubled braces are fmt's escape for
  // single ones.
  for (std::string bad : {fmt::format(R"([{}, {{"id":"a","title":"T","prompt":"P","weekdays":[300],
                            "createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}}])", good),
                          std::string(R"([{"id":"a","id":"b","title":"T","prompt":"P","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}])"),
                          std::string(R"([{"id":"a","title":"T","prompt":"P","enabled":null,"createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}])"),
                          std::string("not json")}) {
    const size_t before = set_aside();
    test::write_file(file(), bad);
    // One bad record fails the whole file: the good record next to it is not listed either, and
    // the command still succeeds with an empty list.
    EXPECT_EQ(call("automations_list")->size(), 0u) << bad;
    EXPECT_EQ(set_aside(), before + 1) << bad;
    // The file is moved away and not copied, so the next save cannot overwrite the user's data.
    EXPECT_FALSE(fs::exists(file())) << bad;
  }
  // A change after a fault starts a new file; the set-aside copies stay.
  create({{"title", "T"}, {"prompt", "P"}});
  EXPECT_EQ(set_aside(), 4u);
}

TEST_F(AutomationCommands, OfTwoRecordsWithOneIdOnlyTheFirstChangesAndDeleteRemovesBoth) {
  // The older record comes first in the file but has the earlier updatedAt, so file order and
  // newest-first order disagree.
  test::write_file(file(), R"([
    {"id":"d","title":"old","prompt":"P","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"},
    {"id":"d","title":"new","prompt":"P","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-02-01T00:00:00Z"}])");
  // "First" means first in the newest-first order: the record titled "new" changes although it is
  // stored second.
  auto changed = set_automation_enabled("d", false);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->title, "new");
  auto list = load_automations();
  ASSERT_EQ(list.size(), 2u);
  // The other record with the same id keeps its default of enabled.
  EXPECT_TRUE(list[1].enabled);
  EXPECT_EQ(*call("automation_delete", {{"id", "d"}}), Json(nullptr));
  // Deleting the last record leaves an empty array, not a missing file.
  EXPECT_EQ(test::read_file(file()), "[]");
}

}  // namespace
}  // namespace morvet
