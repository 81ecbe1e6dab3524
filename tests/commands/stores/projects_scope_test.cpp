// The projects store (form, clean-up, order, upsert) and the path scope (roots, resolve, registrations).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "core/store.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {

// Declared outside the unnamed namespace on purpose: inside it, this would name a different
// function with internal linkage and the call below would not link.
void bind_store_commands(CommandBodies& bodies);

namespace {

using test::HomeTest;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

// Trusted and pathOk are written as true whatever the path is, so a false pathOk after loading
// must have been worked out anew. The path goes in unescaped, and extra is raw JSON members
// without a leading comma.
std::string project_json(const std::string& id, const std::string& path, bool pinned, const char* opened,
                         const std::string& extra = "") {
  return fmt::format(R"({{"id":"{}","name":"n","path":"{}","trusted":true,"lastOpenedAt":"{}","pathOk":true,"pinned":{}{}}})",
                     id, path, opened, pinned ? "true" : "false", extra.empty() ? "" : "," + extra);
}

std::vector<std::string> ids(const std::vector<Project>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.id);
  return out;
}

class ProjectsTest : public HomeTest {
 protected:
  fs::path file() const { return home_.app_home() / "projects.json"; }
};

TEST_F(ProjectsTest, NoFileGivesNothingAndWritesNothing) {
  EXPECT_TRUE(load_projects().empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ProjectsTest, LegacyRecordsAreRemovedAndSessionsDetached) {
  // Two marks make a record legacy: the id "system:general", and "system":true on an otherwise
  // ordinary id.
  write_file(file(), "[" + project_json("system:general", "/x", false, "2025-01-01T00:00:00Z") + "," +
                         project_json("u1", "/y", false, "2025-01-01T00:00:00Z", R"("system":true)") + "]");
  write_file(home_.app_home() / "sessions_index.json",
             R"([{"id":"s1","projectId":"system:general","title":"t","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"},
                 {"id":"s2","projectId":"p","title":"t","createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}])");
  EXPECT_TRUE(load_projects().empty());
  // Loading writes the cleaned list back to disk, so a plain read of the projects can change this
  // file.
  EXPECT_EQ(read_file(file()), "[]");
  auto idx = load_sessions_index();
  ASSERT_EQ(idx.size(), 2u);
  // Only s1 pointed at a removed record. Project "p" is not in the store either, yet s2 keeps it,
  // so detaching goes by the removed ids and not by what is absent from the list.
  EXPECT_FALSE(idx[0].projectId.has_value());
  EXPECT_EQ(idx[1].projectId, "p");
  EXPECT_TRUE(Json::parse(read_file(home_.app_home() / "sessions_index.json"))[0]["projectId"].is_null());
}

TEST_F(ProjectsTest, OrderPathOkAndOptionalKeys) {
  const fs::path dir = home_.root() / "d";
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, home_.root() / "link");
  write_file(home_.root() / "f", "x");
  write_file(file(), "[" + project_json("old-pinned", dir.string(), true, "2024-01-01T00:00:00Z") + "," +
                         project_json("a", (home_.root() / "gone").string(), false, "2025-01-01T00:00:00Z") + "," +
                         project_json("b", (home_.root() / "link").string(), false, "2025-01-01T00:00:00Z") + "," +
                         project_json("c", (home_.root() / "f").string(), false, "2025-01-01T00:00:00.5Z",
                                      R"("color":"red","unknown":1)") +
                         "]");
  auto ps = load_projects();
  // Pinned comes first even though it is the oldest. The rest run from newest to oldest, where c
  // wins by half a second, and a and b share a time and keep their file order.
  EXPECT_EQ(ids(ps), (std::vector<std::string>{"old-pinned", "c", "a", "b"}));
  // The stored values were all true. After loading, the folder and the link to a folder stay true,
  // while the plain file (c) and the missing path (a) turn false.
  EXPECT_TRUE(ps[0].pathOk);
  EXPECT_FALSE(ps[1].pathOk);
  EXPECT_FALSE(ps[2].pathOk);
  EXPECT_TRUE(ps[3].pathOk);
  EXPECT_EQ(ps[1].color, "red");
  EXPECT_FALSE(ps[0].modelId.has_value());
  ASSERT_TRUE(save_projects(ps).has_value());
  const Json j = Json::parse(read_file(file()));
  // The key count pins the written form of a project without a colour: adding or dropping a key in
  // saved records shows up here.
  EXPECT_EQ(j[0].size(), 8u);
  // An unknown key does not spoil loading, but it is lost at the next save.
  EXPECT_FALSE(j[1].contains("unknown"));
  EXPECT_EQ(j[1]["color"], "red");
}

TEST_F(ProjectsTest, BadRecordsMakeTheFileCorrupt) {
  // In turn: pathOk missing, a number where a time is expected, an optional key present but null,
  // and the same key given twice.
  const std::string bad[] = {
      R"([{"id":"a","name":"n","path":"/p","trusted":true,"lastOpenedAt":"2025-01-01T00:00:00Z"}])",
      R"([{"id":"a","name":"n","path":"/p","trusted":true,"lastOpenedAt":17,"pathOk":true}])",
      R"([{"id":"a","name":"n","path":"/p","trusted":true,"lastOpenedAt":"2025-01-01T00:00:00Z","pathOk":true,"pinned":null}])",
      R"([{"id":"a","id":"b","name":"n","path":"/p","trusted":true,"lastOpenedAt":"2025-01-01T00:00:00Z","pathOk":true}])",
  };
  // Any earlier notice is taken out first, so the one found after loading belongs to this text.
  for (const auto& text : bad) {
    (void)store_take_quarantine();
    write_file(file(), text);
    EXPECT_TRUE(load_projects().empty()) << text;
    EXPECT_TRUE(store_take_quarantine().is_string()) << text;
  }
  // A record may also be an array with its values in field order: id, name, path, trusted,
  // lastOpenedAt, pathOk, pinned. The system value left off the end reads as false.
  write_file(file(), R"([["a","n","/p",false,"2025-01-01T00:00:00Z",true,true]])");
  auto ps = load_projects();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_TRUE(ps[0].pinned);
  EXPECT_FALSE(ps[0].system);
}

TEST_F(ProjectsTest, UpsertByPath) {
  const fs::path app = home_.root() / "Users" / "x" / "app";
  fs::create_directories(app);
  auto created = upsert_project_by_path(app.string(), false);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->name, "app");
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_TRUE(created->pathOk);
  auto root = upsert_project_by_path("/", true);
  ASSERT_TRUE(root.has_value());
  // The root has no last path component to use, so the whole path becomes the name.
  EXPECT_EQ(root->name, "/");
  // Paths are matched as text: a trailing slash makes a second project for the same folder, though
  // the name is still taken from "app".
  auto slash = upsert_project_by_path(app.string() + "/", false);
  ASSERT_TRUE(slash.has_value());
  EXPECT_NE(slash->id, created->id);
  EXPECT_EQ(slash->name, "app");

  // Trust is never withdrawn; the stored name stays.
  auto trusted = upsert_project_by_path(app.string(), true);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(trusted->id, created->id);
  auto again = upsert_project_by_path(app.string(), false);
  // Trust is combined, not overwritten: false was passed here after true, and the result stays
  // true.
  EXPECT_TRUE(again->trusted);
  // Not strictly greater, since two calls close together may get the same time.
  EXPECT_GE(again->lastOpenedAt, trusted->lastOpenedAt);
  // The three are app, "/" and app with its trailing slash; the repeated calls added none.
  EXPECT_EQ(load_projects().size(), 3u);

  // The bytes are kept to show that a refused upsert leaves the file untouched.
  const std::string before = read_file(file());
  write_file(home_.root() / "plain", "x");
  for (const fs::path& bad : {home_.root() / "missing", home_.root() / "plain"}) {
    auto r = upsert_project_by_path(bad.string(), true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "path is not a directory");
  }
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(ProjectsTest, WholeSecondTimesHaveNoFraction) {
  Project p;
  p.id = "i";
  p.lastOpenedAt = *parse_rfc3339("2025-01-01T00:00:00Z");
  EXPECT_EQ(Json(p)["lastOpenedAt"], "2025-01-01T00:00:00Z");
  p.lastOpenedAt += std::chrono::milliseconds(120);
  // A fraction is written with three digits, so 120 ms gives ".120" and not ".12".
  EXPECT_EQ(Json(p)["lastOpenedAt"], "2025-01-01T00:00:00.120Z");
}

class ScopeTest : public HomeTest {
 protected:
  // The order matters: TMPDIR is set and its folder exists before the roots are computed, so the
  // refresh sees this test's home and not the machine's own temporary folder.
  ScopeTest() : tmp_env_("TMPDIR", (home_.root() / "tmp").string()) {
    fs::create_directories(home_.root() / "tmp");
    refresh_path_scope_roots();
  }
  ScopedEnv tmp_env_;
};

// Roots match whole path components: "/a/bc" shares the text of "/a/b" but not its second
// component. An empty root or "." must cover nothing, or a blank setting would open up every path.
TEST(PathUnderRoot, ComponentsNotPrefixes) {
  EXPECT_TRUE(path_under_root("/a/b", "/a/b"));
  EXPECT_TRUE(path_under_root("/a/b/c/d", "/a/b"));
  EXPECT_TRUE(path_under_root("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_under_root("/a/bc", "/a/b"));
  EXPECT_FALSE(path_under_root("a/b", "/a"));
  EXPECT_FALSE(path_under_root("/a/b", ""));
  EXPECT_FALSE(path_under_root("/a/b", "."));
}

TEST_F(ScopeTest, BuiltinRootsAndSymlinksOut) {
  const auto roots = builtin_path_roots();
  EXPECT_NE(std::find(roots.begin(), roots.end(), fs::canonical(home_.app_home())), roots.end());
  EXPECT_NE(std::find(roots.begin(), roots.end(), home_.home() / ".zivo"), roots.end());
  const fs::path outside = home_.root() / "outside";
  write_file(outside / "secret.txt", "s");
  const fs::path shown = home_.app_home() / "workspaces" / "general";
  write_file(shown / "inside.txt", "i");
  // The link's own name lies in a readable folder and its target does not, so the check has to
  // follow links before it decides.
  fs::create_symlink(outside / "secret.txt", shown / "link.txt");

  auto in = resolve_scoped_path((shown / "inside.txt").string());
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*in, fs::canonical(shown / "inside.txt"));
  EXPECT_TRUE(resolve_scoped_path(shown.string()).has_value());
  // The application home itself and what lies outside its shown folders are no reader's.
  write_file(home_.app_home() / "inside.txt", "i");
  // The application home is among the built-in roots, yet resolving it, or a file directly in it,
  // is refused. Being under a root is therefore not enough here; the path must also lie in a shown
  // folder such as workspaces/general.
  for (const fs::path& p : {shown / "link.txt", home_.app_home() / ".." / "outside" / "secret.txt", home_.app_home(),
                            home_.app_home() / "inside.txt"}) {
    auto r = resolve_scoped_path(p.string());
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error(), "path not allowed: outside trusted project or app data roots");
  }
  // The path is resolved before the scope is judged, so a missing name gets the system's "not
  // found" text and not the "not allowed" one.
  auto missing = resolve_scoped_path((home_.app_home() / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "path not found: No such file or directory");
}

TEST_F(ScopeTest, ARunPointedAtAnotherHomeTakesThatHomesRootsAndPrivateFiles) {
  const fs::path first_shown = home_.app_home() / "workspaces" / "general" / "a.txt";
  write_file(first_shown, "a");
  ASSERT_TRUE(path_in_scope(fs::canonical(first_shown)));
  // The test makes no refresh call after this: the roots and the private files must follow the
  // environment to the new home, and the first home's file must drop out.
  test::TempHome second;  // points the environment at a new application and user home
  const fs::path shown = second.app_home() / "workspaces" / "general" / "b.txt";
  write_file(shown, "b");
  write_file(second.app_home() / "bridge.key", "k");
  EXPECT_TRUE(path_in_scope(fs::canonical(shown)));
  EXPECT_FALSE(path_in_scope(fs::canonical(first_shown)));
  EXPECT_TRUE(private_scope_path(fs::canonical(second.app_home() / "bridge.key")));
}

TEST_F(ScopeTest, TrustedProjectsBecomeRootsAfterSave) {
  const fs::path proj = home_.root() / "proj";
  write_file(proj / "a.txt", "a");
  auto p = upsert_project_by_path(proj.string(), false);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(resolve_scoped_path((proj / "a.txt").string()).has_value());
  // Saving through update_projects is enough for the new trust to take effect; no refresh is
  // called before the next check.
  ASSERT_TRUE(update_projects([](std::vector<Project>& ps) -> Result<bool> {
                ps[0].trusted = true;
                return true;
              }).has_value());
  EXPECT_TRUE(resolve_scoped_path((proj / "a.txt").string()).has_value());
  // The project stays trusted in the store, but a folder that is gone gives no root once the roots
  // are recomputed.
  fs::remove_all(proj);
  refresh_path_scope_roots();
  EXPECT_FALSE(path_in_scope(proj));
}

// Accepts a file or a folder. The list of folders stays empty, as it is the Within lessons below
// that name the folders an entry must lie in.
const ScopeLesson kPicked{ScopeEntry::Either, ScopeVouch::User, {}};

TEST_F(ScopeTest, RegistrationsKeepTheNewest256) {
  const fs::path base = home_.root() / "reg";
  std::vector<fs::path> dirs;
  // One more than the limit: folders 0 to 256 are registered, so 0 is pushed out and 1 to 256
  // remain.
  for (int i = 0; i < 257; ++i) {
    dirs.push_back(base / std::to_string(i));
    fs::create_directories(dirs.back());
  }
  write_file(dirs[5] / "f.txt", "f");
  for (const auto& d : dirs) learn_scope_of(d, kPicked);
  learn_scope_of(dirs[1], kPicked);  // already listed: no refresh of its place
  const auto allowed = allowed_path_roots();
  ASSERT_EQ(allowed.size(), 256u);
  // Had the second registration of folder 1 moved it to the back, folder 2 would be at the front
  // here.
  EXPECT_EQ(allowed.front(), dirs[1]);
  EXPECT_EQ(allowed.back(), dirs[256]);
  EXPECT_FALSE(path_in_scope(dirs[0]));
  EXPECT_TRUE(path_in_scope(dirs[256] / "child"));

  // A file registers itself, never its folder; a name that leads nowhere registers nothing.
  EXPECT_TRUE(learn_scope_of(dirs[5] / "f.txt", kPicked));
  EXPECT_EQ(allowed_path_roots().size(), 256u);
  // Files are kept in a list of their own, so this entry uses none of the 256 places for folders.
  EXPECT_EQ(allowed_path_files().back(), dirs[5] / "f.txt");
  EXPECT_FALSE(learn_scope_of(home_.root() / "not-yet", kPicked));
  EXPECT_FALSE(learn_scope_of("", kPicked));
  // The refused names took no place either, as folder 1 is still the oldest entry.
  EXPECT_EQ(allowed_path_roots().front(), dirs[1]);
  EXPECT_FALSE(path_in_scope("/etc/passwd"));
}

TEST_F(ScopeTest, AFileRegistrationCoversOnlyThatFile) {
  const fs::path dir = home_.root() / "media";
  fs::create_directories(dir);
  write_file(dir / "chart.png", "x");
  write_file(dir / "secret.txt", "x");
  // The "." is folded away, so the plain spelling of the path is the one that matches afterwards.
  EXPECT_TRUE(learn_scope_of(dir / "." / "chart.png", ScopeLesson{ScopeEntry::File, ScopeVouch::User, {}}));
  EXPECT_TRUE(path_in_scope(dir / "chart.png"));
  EXPECT_FALSE(path_in_scope(dir / "secret.txt"));
  EXPECT_FALSE(path_in_scope(dir));
  EXPECT_FALSE(path_in_scope(dir / "chart.png" / "x"));
  EXPECT_FALSE(path_in_scope(""));
}

// The door teaches the scope only what was opened, where the caller meant it, and where it may lie.
TEST_F(ScopeTest, TheDoorRegistersOnlyWhatWasOpenedWhereItWasMeant) {
  const fs::path inside = home_.root() / "inside";
  const fs::path outside = home_.root() / "outside";
  write_file(inside / "pics" / "a.png", "a");
  write_file(outside / "b.png", "b");
  fs::create_symlink(inside / "pics" / "a.png", inside / "link.png");
  fs::create_symlink(outside / "b.png", inside / "out.png");
  const ScopeLesson within{ScopeEntry::File, ScopeVouch::Within, {inside}};
  auto teach = [&](const fs::path& opened, const fs::path& meant, const ScopeLesson& lesson) {
    // O_PATH gives a handle on what the name leads to without opening its contents. Links are
    // followed, so the handle and the meant name can differ in spelling and still agree on the
    // file.
    ScopedFd fd(::open(opened.c_str(), O_PATH | O_CLOEXEC));
    return learn_scope(fd.fd, meant, lesson);
  };
  struct Case {
    const char* what;
    fs::path opened, meant;
    ScopeLesson lesson;
    bool learned;
  };
  // The same link.png passes under Within, because its target is inside, and fails under Named,
  // which accepts no link on the way. Named has no bounding folder, so the file in outside is
  // learned there. A pick by the user still does not open /etc or a private file.
  const std::vector<Case> cases = {
      {"a file where it was meant", inside / "pics" / "a.png", inside / "pics" / "a.png", within, true},
      {"through a link that stays inside", inside / "link.png", inside / "link.png", within, true},
      {"through a link out of the folder", inside / "out.png", inside / "out.png", within, false},
      {"another file than the name leads to", outside / "b.png", inside / "pics" / "a.png", within, false},
      {"a folder where a file is asked", inside / "pics", inside / "pics", within, false},
      {"a file where a folder is asked", inside / "pics" / "a.png", inside / "pics" / "a.png",
       ScopeLesson{ScopeEntry::Folder, ScopeVouch::Within, {inside}}, false},
      {"a name the agent printed, through a link", inside / "link.png", inside / "link.png",
       ScopeLesson{ScopeEntry::File, ScopeVouch::Named, {}}, false},
      {"a name the agent printed, as it is", outside / "b.png", outside / "b.png",
       ScopeLesson{ScopeEntry::File, ScopeVouch::Named, {}}, true},
      {"the system's folder, picked", "/etc", "/etc", kPicked, false},
      {"a private file of the application home", home_.app_home() / "bridge.key", home_.app_home() / "bridge.key",
       kPicked, false},
  };
  // Must exist before the loop runs; otherwise the open would fail and that row would be refused
  // for the wrong reason.
  write_file(home_.app_home() / "bridge.key", "k");
  for (const auto& c : cases) {
    const auto files = allowed_path_files().size();
    const auto roots = allowed_path_roots().size();
    EXPECT_EQ(teach(c.opened, c.meant, c.lesson), c.learned) << c.what;
    // Two accepted rows lead to the same a.png, so an accepted row is checked by its path, and a
    // refused one by the lists not growing.
    if (c.learned) EXPECT_TRUE(path_in_scope(fs::canonical(c.opened))) << c.what;
    else EXPECT_EQ(allowed_path_files().size() + allowed_path_roots().size(), files + roots) << c.what;
  }
  EXPECT_FALSE(path_in_scope(outside / "c.png"));

  // Opened, then moved away (or swapped for a link) before the scope learns: nothing.
  write_file(inside / "sub" / "n.txt", "n");
  // The descriptor stays with the folder through the renames below, while the name inside/sub
  // changes what it leads to.
  ScopedFd folder(::open((inside / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::rename(inside / "sub", outside / "sub");
  const ScopeLesson folders{ScopeEntry::Folder, ScopeVouch::Within, {inside}};
  EXPECT_FALSE(learn_scope(folder.fd, inside / "sub", folders));
  fs::create_directory_symlink(outside / "sub", inside / "sub");
  // Name and descriptor now lead to the same folder, but it lies in outside, so the Within rule
  // still refuses it.
  EXPECT_FALSE(learn_scope(folder.fd, inside / "sub", folders));
  EXPECT_FALSE(path_in_scope(outside / "sub" / "n.txt"));
  // Removes the link, not the folder behind it, and clears the name so that the folder can be
  // moved back.
  fs::remove(inside / "sub");
  fs::rename(outside / "sub", inside / "sub");
  // An earlier refusal leaves no mark: the same descriptor is accepted once the folder is back
  // under its name.
  EXPECT_TRUE(learn_scope(folder.fd, inside / "sub", folders));
  EXPECT_TRUE(path_in_scope(inside / "sub" / "n.txt"));
  // A failed open is refused even though the name itself has just been learned.
  EXPECT_FALSE(learn_scope(-1, inside / "sub", folders));
}

TEST(StoreCommands, TakeQuarantineIsBound) {
  CommandBodies bodies;
  bind_store_commands(bodies);
  const CommandBody* body = bodies.find("store_take_quarantine");
  ASSERT_NE(body, nullptr);
  (void)store_take_quarantine();
  AppContext app;
  // The pending notice was taken just before, so null is the right answer. The empty context shows
  // that this command needs no shell.
  auto r = (*body)(app, Json::object(), Invocation{});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
}

}  // namespace
}  // namespace morvet
