// The page host of webviews on headless Chromium: one browser over its debugging pipe, one target per
// webview, started on first use and ended with the last webview.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace morvet::platform {

inline constexpr std::string_view kChromiumMissing =
    "side browser needs chromium: install it with scripts/install-deps.sh";

struct ChromiumOptions {
  // The program; found on PATH (chromium, chromium-browser, google-chrome) when empty.
  std::filesystem::path program;
  // The temporary profiles of the browser are made here ("<app home>/cache" by default).
  std::filesystem::path cache_dir;
  // Where a download lands unless the webview's handler picks another place.
  std::filesystem::path download_dir;
  // Cleans a page's suggested file name; the last path component is kept whatever it returns.
  std::function<std::string(std::string_view)> clean_download_name;
};

// The browser program, or nothing when none is installed.
std::optional<std::filesystem::path> find_chromium(const std::filesystem::path& configured = {});

class ChromiumHost : public PageHost, public std::enable_shared_from_this<ChromiumHost> {
 public:
  // `shell` receives the pages' loads, titles and downloads; it is held weakly.
  static std::shared_ptr<ChromiumHost> create(std::weak_ptr<Shell> shell, ChromiumOptions options);
  ~ChromiumHost() override;

  Status open(const std::string& label, const std::string& url, const std::vector<std::string>& init_scripts) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status reload(const std::string& label) override;
  void close(const std::string& label) override;
  Status eval(const std::string& label, const std::string& script, ScriptResponder respond) override;
  void stop() override;

  // The browser's process id while it runs, and its profile folder (tests look for what is left).
  std::optional<int> browser_pid() const;
  std::filesystem::path profile_dir() const;

  struct Impl;

 private:
  ChromiumHost() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvet::platform
