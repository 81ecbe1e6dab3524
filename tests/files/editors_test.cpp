// The editor catalogue's detection and icons, the editors list with its cache file and background scan,
// and opening paths in editors, terminals, git clients and the system opener (fake programs on PATH).
#include <gtest/gtest.h>

#include <thread>

#include "core/json_strict.hpp"
#include "files/editors_catalog.hpp"
#include "files/editors_list.hpp"
#include "files/editors_open.hpp"
#include "stores/path_scope.hpp"
#include "stores/settings.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

class EditorsTest : public HomeTest {
 protected:
  void SetUp() override {
    sysroot_ = home_.root() / "sysroot";
    fs::create_directories(sysroot_);
    set_editor_probe_root(sysroot_);
    reset_editors_cache();
    refresh_path_scope_roots();
    fs::create_directories(home_.app_home());
  }
  void TearDown() override {
    for (int i = 0; i < 400 && editors_scan_in_progress(); ++i) std::this_thread::sleep_for(10ms);
    reset_editors_cache();
    set_editor_probe_root("/");
  }

  // An application bundle below the probe root with the given icon files (name, size in bytes).
  fs::path add_bundle(const std::string& bundle, const std::vector<std::pair<std::string, size_t>>& icons = {}) {
    const fs::path b = sysroot_ / "Applications" / bundle;
    fs::create_directories(b / "Contents" / "Resources");
    for (const auto& [name, size] : icons) write_file(b / "Contents" / "Resources" / name, std::string(size, 'i'));
    return b;
  }

  // A fake `sips` that writes a 100-byte PNG to its output and logs the icon it was given.
  void add_fake_sips(const std::string& before = "") {
    home_.add_program("sips", before + "echo \"$7\" >> '" + (home_.root() / "sips.log").string() +
                                  "'\nprintf '%0100d' 0 > \"$9\"\n");
  }
  std::vector<std::string> sips_calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file_or_empty(home_.root() / "sips.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static std::string read_file_or_empty(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); }

  fs::path sysroot_;
};

std::vector<std::string> ids_of(const std::vector<DetectedEditor>& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  return ids;
}

TEST_F(EditorsTest, DetectionByPathFixedPathAndBundle) {
  for (const char* name : {"cmd", "wt.exe", "powershell", "pwsh", "cursor"}) home_.add_program(name, "exit 0\n");
  add_bundle("VS Code.app");
  fs::create_directories(sysroot_ / "usr/local/bin/zed");        // a folder is no program
  write_file(sysroot_ / "usr/local/bin/subl", "not executable");  // a fixed path needs no execute bit
  write_file(home_.bin() / "kitty", "not executable");            // a PATH hit does
  const auto list = detect_all_editors(false);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"code", "cursor", "sublime", "pwsh"}));
  EXPECT_EQ(list[0].command, "__mac_open__:VS Code");
  EXPECT_EQ(list[0].label, "Visual Studio Code");
  EXPECT_EQ(list[1].command, (home_.bin() / "cursor").string());
  EXPECT_EQ(list[2].command, (sysroot_ / "usr/local/bin/subl").string());
  EXPECT_FALSE(list[0].iconDataUrl.has_value());
  EXPECT_EQ(Json(list[0]).dump(), R"({"id":"code","label":"Visual Studio Code","command":"__mac_open__:VS Code","available":true})");
}

TEST_F(EditorsTest, IconChoiceAndIconCache) {
  add_fake_sips();
  // Listed names in order: Cursor.icns is missing, Electron.icns is taken.
  add_bundle("Cursor.app", {{"Electron.icns", 10}, {"Code.icns", 10}});
  // No listed name: the largest .icns that is no document icon, not default.icns, not written in capitals.
  const fs::path zed = add_bundle("Zed.app", {{"ZedDocument.icns", 900}, {"Default.icns", 900}, {"Huge.ICNS", 900},
                                             {"small.icns", 20}, {"mid.icns", 50}});
  auto cursor = editor_icon_data_url("cursor");
  ASSERT_TRUE(cursor.has_value());
  EXPECT_TRUE(cursor->starts_with("data:image/png;base64,"));
  EXPECT_TRUE(editor_icon_data_url("zed").has_value());
  const auto calls = sips_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].ends_with("Cursor.app/Contents/Resources/Electron.icns")) << calls[0];
  EXPECT_EQ(calls[1], (zed / "Contents/Resources/mid.icns").string());
  EXPECT_TRUE(fs::exists(home_.app_home() / "cache/app-icons/cursor.png"));

  // A cached PNG at least as new as its icon and of 64 bytes or more is reused; one of 63 is made again.
  EXPECT_TRUE(editor_icon_data_url("cursor").has_value());
  EXPECT_EQ(sips_calls().size(), 2u);
  write_file(home_.app_home() / "cache/app-icons/cursor.png", std::string(63, 'p'));
  EXPECT_TRUE(editor_icon_data_url("cursor").has_value());
  EXPECT_EQ(sips_calls().size(), 3u);

  // A listed icon that fails to convert gives no icon, and the old PNG is not used.
  home_.add_program("sips", "exit 1\n");
  write_file(home_.app_home() / "cache/app-icons/cursor.png", std::string(10, 'p'));
  EXPECT_FALSE(editor_icon_data_url("cursor").has_value());
}

TEST_F(EditorsTest, StartupScanEmitsAndListIsQuickUntilThen) {
  const fs::path gate = home_.root() / "gate";
  add_fake_sips("while [ ! -f '" + gate.string() + "' ]; do /bin/sleep 0.02; done\n");
  add_bundle("Cursor.app", {{"Cursor.icns", 10}});
  home_.add_program("code", "exit 0\n");
  auto events = std::make_shared<RecordingEmitter>();
  const uint64_t started = editors_scans_started();
  spawn_editors_scan(events);
  EXPECT_EQ(editors_scans_started(), started + 1);

  // No cache file and the scan still making icons: the tools without icons, no Finder or system icon.
  const Json quick = editors_list();
  EXPECT_EQ(quick["editors"].size(), 2u);
  for (const auto& e : quick["editors"]) EXPECT_FALSE(e.contains("iconDataUrl"));
  EXPECT_FALSE(quick.contains("finderIcon"));
  EXPECT_TRUE(quick.contains("scannedAt"));
  EXPECT_EQ(editors_scans_started(), started + 1);  // none while one runs

  write_file(gate, "");
  ASSERT_TRUE(events->wait_for(kEditorsUpdatedEvent));
  const Json payload = events->named(kEditorsUpdatedEvent)[0].payload;
  EXPECT_EQ(payload["editors"][1]["id"], "cursor");
  EXPECT_TRUE(payload["editors"][1].contains("iconDataUrl"));
  for (int i = 0; i < 200 && editors_scan_in_progress(); ++i) std::this_thread::sleep_for(10ms);

  // From now on the list carries the icons, and no second scan starts within 300 s.
  const Json after = editors_list();
  EXPECT_TRUE(after["editors"][1].contains("iconDataUrl"));
  (void)editors_list();
  EXPECT_EQ(editors_scans_started(), started + 1);
  const std::string file = read_file(editors_list_cache_path());
  EXPECT_EQ(file, payload.dump(2));
}

TEST_F(EditorsTest, CacheFileSeedsTheListOrIsIgnoredWhole) {
  home_.add_program("cursor", "exit 0\n");
  const std::string good =
      R"({"editors":[{"id":"zzz","label":"Z","command":"/z","available":true},)"
      R"({"id":"cursor","label":"Old Cursor","command":"__mac_open__:Cursor","available":true,"iconDataUrl":"data:x"}],)"
      R"("finderIcon":"data:f","scannedAt":5,"other":1})";
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {R"({"editors":[{"id":"zzz","label":"Z","available":true}],"finderIcon":"data:f"})", false},
      {R"({"finderIcon":"data:f"})", false},
      {good + " x", false},
  };
  for (const auto& [text, used] : cases) {
    reset_editors_cache();
    write_file(editors_list_cache_path(), text);
    const Json list = editors_list();
    for (int i = 0; i < 400 && editors_scan_in_progress(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(list["editors"].empty()) << text;
    EXPECT_EQ(list["editors"][0]["id"], "cursor") << text;
    EXPECT_EQ(list["editors"][0]["command"], (home_.bin() / "cursor").string());
    EXPECT_EQ(list.contains("finderIcon"), used) << text;
    EXPECT_EQ(list["editors"][0].contains("iconDataUrl"), used) << text;
    EXPECT_EQ(list["editors"].size(), used ? 2u : 1u) << text;
    if (used) {
      EXPECT_EQ(list["editors"][0]["label"], "Old Cursor");
      EXPECT_EQ(list["editors"][1]["id"], "zzz");
      EXPECT_NE(list["scannedAt"], 5);
    }
  }
}

class OpenInEditorTest : public EditorsTest {
 protected:
  // A fake program that writes its working folder and arguments, one a line, to <root>/<name>.run.
  void add_recorder(const std::string& name) {
    home_.add_program(name, "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + run_file(name).string() + ".tmp'\n/bin/mv '" +
                                run_file(name).string() + ".tmp' '" + run_file(name).string() + "'\n");
  }
  fs::path run_file(const std::string& name) const { return home_.root() / (name + ".run"); }
  std::vector<std::string> wait_run(const std::string& name) const {
    for (int i = 0; i < 500 && !fs::exists(run_file(name)); ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::string> lines;
    if (!fs::exists(run_file(name))) return lines;
    std::istringstream in(read_file(run_file(name)));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  fs::path project() const { return fs::canonical(home_.app_home()) / "workspaces" / "proj"; }
  void SetUp() override {
    EditorsTest::SetUp();
    fs::create_directories(project());
    write_file(project() / "main.cpp", "int main() {}\n");
  }
};

TEST_F(OpenInEditorTest, LaunchTable) {
  for (const char* p : {"cursor", "subl", "kitty", "xdg-open", "nvim"}) add_recorder(p);
  const std::string file = (project() / "main.cpp").string();
  const std::string folder = project().string();
  struct Case {
    std::optional<std::string> editor;
    std::optional<uint32_t> line;
    std::string program;
    std::vector<std::string> want;  // working folder (when checked) then arguments
  };
  const std::vector<Case> cases = {
      {"cursor", 12, "cursor", {"-g", file + ":12"}},
      {"  Sublime ", 12, "subl", {file}},
      {"editor", 3, "cursor", {file}},
      {"kitty", std::nullopt, "kitty", {"@" + folder}},
      {"   ", std::nullopt, "xdg-open", {file}},
      {"FINDER", std::nullopt, "xdg-open", {file}},
  };
  for (const auto& c : cases) {
    fs::remove(run_file(c.program));
    auto st = open_in_editor(file, c.line, c.editor);
    ASSERT_TRUE(st.has_value()) << c.editor.value_or("-") << ": " << st.error();
    auto got = wait_run(c.program);
    ASSERT_FALSE(got.empty()) << c.program;
    const std::string cwd = got.front();
    got.erase(got.begin());
    if (!c.want.empty() && c.want[0].starts_with("@")) {
      EXPECT_EQ(cwd, c.want[0].substr(1)) << c.program;
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, c.want) << c.editor.value_or("-");
    }
  }
}

TEST_F(OpenInEditorTest, RefusalsAndFailures) {
  add_recorder("nvim");
  const std::string file = (project() / "main.cpp").string();
  EXPECT_EQ(open_in_editor("~/notes.txt", std::nullopt, "cursor").error(), "path not found: ~/notes.txt");
  EXPECT_EQ(open_in_editor("/etc/passwd", std::nullopt, "cursor").error(),
            "path not allowed: outside trusted project or app data roots");
  // Caller text is never run as a program unless the settings name it.
  EXPECT_EQ(open_in_editor(file, std::nullopt, "nvim").error(), "editor not allowed: nvim");
  EXPECT_EQ(open_in_editor(file, std::nullopt, "/bin/sh").error(), "editor not allowed: /bin/sh");
  EXPECT_FALSE(fs::exists(run_file("nvim")));
  AppSettings settings = load_settings();
  settings.defaultOpenTarget = "nvim";
  ASSERT_TRUE(save_settings(settings));
  ASSERT_TRUE(open_in_editor(file, std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(wait_run("nvim").back(), file);
  // A git client that is not detected is started by its own name.
  EXPECT_EQ(open_in_editor(file, std::nullopt, "fork").error(), "failed to open fork: No such file or directory");
}

TEST(ContainingDirTest, FolderItselfElseParent) {
  TempDir d;
  EXPECT_EQ(containing_dir(d.path().string()), d.path());
  EXPECT_EQ(containing_dir((d.path() / "a.txt").string()), d.path());
  EXPECT_EQ(containing_dir("a.txt"), fs::path(""));
  EXPECT_EQ(terminal_app_name("iterm"), "iTerm");
  EXPECT_EQ(terminal_app_name("wt"), "Terminal");
}

}  // namespace
}  // namespace morvet
