// Always-on automation files: front matter, slugs, listing order, run prompts and the export.
#include <gtest/gtest.h>

#include "automations/export.hpp"
#include "automations/profiles.hpp"
#include "automations/store.hpp"
#include "core/paths.hpp"
#include "stores/projects.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// The file name gives the slug, and also the name when the front matter sets none, which is why
// many rows below expect `nightly`.
std::optional<AlwaysOnProfile> parse_md(const std::string& text, const char* name = "nightly.md") {
  return parse_profile(text, fs::path("/p/.morvet/automations") / name, "morvet");
}

TEST(ProfileFile, FrontMatterTable) {
  // Rows that are not profiles leave the later members out; they are zeroed and not compared.
  struct Case {
    std::string text;
    bool is_profile;
    std::string name, schedule_text;
    bool enabled;
    std::optional<int64_t> budget;
  };
  // The opening fence must be the very first bytes, so a blank line or a byte order mark before it
  // rules the file out, as does a missing closing fence; spaces after the fence are fine. Keys
  // ignore case. `#` starts a comment only after a space, so `a#b` stays whole. Off, no and 0
  // disable; any other word, or none, leaves the job enabled. A budget must be a whole number, so
  // `30m` is dropped. `trigger` stands in for a missing `schedule`, but not for an empty one.
  const std::vector<Case> cases = {
      {"---\n---\n", true, "nightly", "", true, std::nullopt},
      {"---   \nname: N\n---\nbody", true, "N", "", true, std::nullopt},
      {"\n---\nname: N\n---\n", false},
      {"\xEF\xBB\xBF---\nname: N\n---\n", false},
      {"---\nname: N\n", false},
      {"---\nName: 'Quoted'\n---\n", true, "Quoted", "", true, std::nullopt},
      {"---\nname: \"Double\"\n---\n", true, "Double", "", true, std::nullopt},
      {"---\nname: Real # a comment\n---\n", true, "Real", "", true, std::nullopt},
      {"---\nname: a#b\n---\n", true, "a#b", "", true, std::nullopt},
      {"---\nname:\n---\n", true, "nightly", "", true, std::nullopt},
      {"---\n# comment: x\nno colon\nenabled: OFF\n---\n", true, "nightly", "", false, std::nullopt},
      {"---\nenabled: No\n---\n", true, "nightly", "", false, std::nullopt},
      {"---\nenabled: 0\n---\n", true, "nightly", "", false, std::nullopt},
      {"---\nenabled: disabled\n---\n", true, "nightly", "", true, std::nullopt},
      {"---\nenabled:\n---\n", true, "nightly", "", true, std::nullopt},
      {"---\nbudget: 30\n---\n", true, "nightly", "", true, 30},
      {"---\nbudget: -5\n---\n", true, "nightly", "", true, -5},
      {"---\nbudget: 30m\n---\n", true, "nightly", "", true, std::nullopt},
      {"---\nbudget: 1.5\n---\n", true, "nightly", "", true, std::nullopt},
      {"---\nschedule:\ntrigger: daily at 09:00\n---\n", true, "nightly", "", true, std::nullopt},
      {"---\ntrigger: daily at 09:00\n---\n", true, "nightly", "daily at 09:00", true, std::nullopt},
      {"---\r\nname: Crlf\r\nschedule: every 1h\r\n---\r\nline one\r\nline two\r\n", true, "Crlf", "every 1h", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse_md(c.text);
    ASSERT_EQ(p.has_value(), c.is_profile) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->name, c.name) << c.text;
    EXPECT_EQ(p->scheduleText, c.schedule_text) << c.text;
    EXPECT_EQ(p->enabled, c.enabled) << c.text;
    EXPECT_EQ(p->budgetMinutes, c.budget) << c.text;
  }
  // Relies on the CRLF row being the last in the table; add new rows above it.
  auto crlf = parse_md(cases.back().text);
  EXPECT_EQ(crlf->prompt, "line one\r\nline two") << "inner carriage returns stay";
  EXPECT_EQ(crlf->scheduleSummary, "every 1h");
  // Only the first closing fence counts: the later `---` belongs to the prompt. Blank space around
  // the whole body is trimmed.
  auto body = parse_md("---\nschedule: nonsense\n---\n\n first\n---\nsecond \n");
  EXPECT_EQ(body->prompt, "first\n---\nsecond");
  // A schedule that cannot be read leaves no summary, and the profile is kept but does not run.
  EXPECT_EQ(body->scheduleSummary, std::nullopt);
  EXPECT_FALSE(is_runnable_profile(*body));
}

TEST(ProfileFile, Slugs) {
  // Each run of other characters becomes one hyphen, and hyphens at either end are dropped.
  EXPECT_EQ(automation_slug("Nightly Review (rev 2)"), "nightly-review-rev-2");
  EXPECT_EQ(automation_slug("__init__"), "init");
  // Only ASCII letters count: the leading U with dots vanishes and the inner one turns into a
  // hyphen.
  EXPECT_EQ(automation_slug("\xC3\x9C" "berpr\xC3\xBC" "fung"), "berpr-fung");
  EXPECT_EQ(automation_slug("---"), "");
  EXPECT_EQ(automation_slug(std::string(70, 'a')).size(), 64u);
  // `---` leaves an empty slug, and a file without a slug is not a profile, even with valid front
  // matter.
  EXPECT_FALSE(parse_md("---\n---\n", "---.md"));
}

TEST(ProfileFile, RunPromptAndJson) {
  auto p = parse_profile("---\nname: Nightly\nschedule: daily at 09:00\nbudget: 30\n---\nDo it\n",
                         "/p/.morvet/automations/nightly-review.md", "morvet");
  ASSERT_TRUE(p);
  EXPECT_TRUE(is_runnable_profile(*p));
  // The footer follows the prompt after a blank line and names slug, schedule, due time and the
  // budget when one is set.
  EXPECT_EQ(profile_run_prompt(*p, "2025-06-01T09:00:00.000Z"),
            "Do it\n\n\u2014 Morvet automation `nightly-review` (daily at 09:00), due 2025-06-01T09:00:00.000Z, "
            "budget 30 min");
  EXPECT_EQ(profile_to_json(*p).dump(),
            R"({"slug":"nightly-review","name":"Nightly","scheduleText":"daily at 09:00","scheduleSummary":"daily at 09:00",)"
            R"("preset":null,"enabled":true,"budgetMinutes":30,"prompt":"Do it","path":"/p/.morvet/automations/nightly-review.md",)"
            R"("owner":"morvet"})");
}

TEST(ProfileFile, ProjectFoldersAndOrder) {
  test::TempDir dir;
  const fs::path root = dir.path();
  const std::string file = "---\nschedule: daily at 09:00\n---\nGo\n";
  // The first two names give the same slug, and both are listed. The `.MD` ending is accepted,
  // while the hidden file, the `.txt` and the one without a slug are passed over.
  for (const char* name : {"Nightly Review.md", "nightly-review.MD", "b.md", ".hidden.md", "notes.txt", "---.md"})
    test::write_file(root / ".morvet" / "automations" / name, file);
  test::write_file(root / ".morvet" / "automations" / "a.md", "no front matter");
  test::write_file(root / ".tavo" / "automations" / "b.md", file);
  // A folder with a matching name must not be read as a profile.
  fs::create_directories(root / ".morvet" / "automations" / "sub.md");
  auto list = list_project_profiles(root);
  std::vector<std::string> seen;
  for (const auto& p : list) seen.push_back(p.owner + ":" + p.slug);
  // The workbench's folder comes before the other owner's, and within a folder the order is by
  // slug, not by file name.
  EXPECT_EQ(seen, (std::vector<std::string>{"morvet:b", "morvet:nightly-review", "morvet:nightly-review", "tavo:b"}));
  EXPECT_TRUE(is_runnable_profile(list[0]));
  EXPECT_FALSE(is_runnable_profile(list[3])) << "only the workbench's own folder runs";
  EXPECT_TRUE(list_project_profiles(root / "missing").empty());
}

TEST(ProfileFile, ProjectByRoot) {
  Project a;
  a.id = "a";
  // The stored path is normalised before comparing: backslashes become slashes and the trailing
  // one goes.
  a.path = "C:\\work\\app\\";
  Project b;
  b.id = "b";
  b.path = "/srv/b/";
  EXPECT_EQ(find_project_id_by_root({a, b}, "C:/work/app"), "a");
  EXPECT_EQ(find_project_id_by_root({a, b}, "/srv/b"), "b");
  // The root passed in is compared as it stands, so callers must strip its trailing slash.
  EXPECT_EQ(find_project_id_by_root({a, b}, "/srv/b/"), std::nullopt);
}

class ExportTest : public test::HomeTest {
 protected:
  std::string add(const std::string& title, const std::string& frequency, const std::string& time,
                  std::vector<uint8_t> days = {}, bool enabled = true) {
    Automation a;
    // The counter padded to eight digits makes the id's first group, so the first automation is
    // `00000001-0000-…`. It restarts in each test.
    a.id = fmt::format("{:08}-0000-4000-8000-000000000000", ++n_);
    a.title = title;
    a.prompt = "Summarise yesterday's commits.";
    a.frequency = frequency;
    a.time = time;
    a.weekdays = std::move(days);
    a.enabled = enabled;
    a.createdAt = a.updatedAt = utc_now();
    // `EXPECT` and not `ASSERT`, because the latter returns without a value and cannot be used in
    // a function that returns the id.
    EXPECT_TRUE(update_automations([&](std::vector<Automation>& l) -> Result<bool> {
      l.push_back(a);
      return true;
    }));
    return a.id;
  }
  fs::path project() const { return home_.root() / "proj"; }
  int n_ = 0;
};

TEST_F(ExportTest, WritesTheGoldenFileAndReturnsItsProfile) {
  fs::create_directories(project());
  // The hour has one digit here; the exported schedule must read 09:00.
  const std::string id = add("Daily Report", "daily", "9:00");
  // Spaces around the project path are trimmed.
  auto p = export_automation_to_profile(id, "  " + project().string() + " ");
  ASSERT_TRUE(p) << p.error();
  const fs::path file = project() / ".morvet" / "automations" / "daily-report.md";
  EXPECT_EQ(test::read_file(file), test::read_file(fs::path(MORVET_TEST_SOURCE_DIR) / "tests/automations/data/daily-report.md"));
  EXPECT_EQ(p->slug, "daily-report");
  EXPECT_EQ(p->scheduleSummary, "daily at 09:00");
  EXPECT_EQ(p->owner, "morvet");
  EXPECT_EQ(p->path, file.string());
  // Without a budget the footer ends at the due time.
  EXPECT_EQ(profile_run_prompt(*p, "2025-06-01T09:00:00.000Z"),
            "Summarise yesterday's commits.\n\n\u2014 Morvet automation `daily-report` (daily at 09:00), due "
            "2025-06-01T09:00:00.000Z");
  // An existing file is never overwritten: the second export fails and the bytes stay the same.
  const std::string before = test::read_file(file);
  EXPECT_EQ(export_automation_to_profile(id, project().string()).error(), file.string() + " already exists");
  EXPECT_EQ(test::read_file(file), before);
}

TEST_F(ExportTest, SchedulesTitlesAndRefusals) {
  fs::create_directories(project());
  const std::string root = project().string();
  // Days are numbered from Monday as 1 and come out in week order, so {5, 1} reads mon,fri.
  auto weekly = export_automation_to_profile(add("Weekly", "weekly", "09:00", {5, 1}), root);
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->scheduleText, "weekly on mon,fri at 09:00");
  // A one-time job has no form of its own in the file and is exported as daily.
  EXPECT_EQ(export_automation_to_profile(add("Once", "once", "07:00"), root)->scheduleText, "daily at 07:00");
  // The value starts after the first colon, so the one in the title survives reading back. The
  // disabled flag is exported as well, which keeps the profile from running.
  auto colon = export_automation_to_profile(add("Deploy: staging", "daily", "09:00", {}, false), root);
  ASSERT_TRUE(colon);
  EXPECT_EQ(colon->name, "Deploy: staging");
  EXPECT_FALSE(is_runnable_profile(*colon));
  // A title without ASCII letters or digits gives no slug, so the id's first eight characters are
  // used: `00000004` for this fourth automation.
  const std::string kanji = add("\xE6\x97\xA5\xE5\xA0\xB1", "daily", "09:00");
  EXPECT_EQ(export_automation_to_profile(kanji, root)->slug, kanji.substr(0, 8));
  // An unknown frequency and an impossible hour are both refused, with the frequency and time
  // quoted as stored.
  EXPECT_EQ(export_automation_to_profile(add("Hourly", "hourly", "09:00"), root).error(),
            "cannot express schedule hourly 09:00");
  EXPECT_EQ(export_automation_to_profile(add("Late", "daily", "25:00"), root).error(),
            "cannot express schedule daily 25:00");
  EXPECT_EQ(export_automation_to_profile("nope", root).error(), "automation not found");
  // The id is unknown here too, but the folder is checked first and gives the error.
  EXPECT_EQ(export_automation_to_profile("nope", root + "/missing").error(),
            "project path is not a directory: " + root + "/missing");
}

TEST_F(ExportTest, ALineBreakInATitleCannotEndTheFrontMatter) {
  fs::create_directories(project());
  // Written raw, this title would close the front matter early and push the rest of the file into
  // the prompt.
  auto p = export_automation_to_profile(add("X\n---\nenabled: false", "daily", "09:00"), project().string());
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(p->prompt, "Summarise yesterday's commits.");
  // The reader removes the outer quotes but does not undo the escapes, so the name holds a
  // backslash and an `n`, not a line break.
  EXPECT_EQ(p->name, "X\\n---\\nenabled: false") << "written escaped, read as written";
  EXPECT_EQ(quote_front_matter_value("a\tb\x01"), "\"a\\tb\\u0001\"");
  EXPECT_EQ(quote_front_matter_value("plain"), "plain");
  EXPECT_EQ(quote_front_matter_value(""), "\"\"");
  EXPECT_EQ(quote_front_matter_value(" say \"hi\" \\"), "\" say \\\"hi\\\" \\\\\"");
}

}  // namespace
}  // namespace morvet
