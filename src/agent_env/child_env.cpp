// The PATH and HOME every child process gets.
#include "agent_env/child_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/env_flag.hpp"
#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

struct PathList {
  std::vector<std::string> entries;
  void add(std::string entry) {
    if (entry.empty()) return;
    for (const auto& e : entries)
      if (e == entry) return;
    entries.push_back(std::move(entry));
  }
};

}  // namespace

std::optional<std::string> augment_child_path() {
  PathList list;
  if (auto path = env_string("PATH")) {
    std::string_view rest(*path);
    while (true) {
      size_t colon = rest.find(':');
      list.add(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const fs::path home = user_home_dir();
  const std::string h = home.string();
  for (const char* sub : {"/.zivo/bin", "/.local/bin", "/.cargo/bin", "/.bun/bin"}) list.add(h + sub);
  for (const char* sys : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) list.add(sys);

  std::vector<fs::path> candidates;
  auto candidate = [&](const fs::path& p) {
    if (!is_directory_path(p)) return;
    for (const auto& c : candidates)
      if (path_components_eq(c, p)) return;
    candidates.push_back(p);
  };
  for (const char* var : {"CONDA_PREFIX", "MAMBA_ROOT_PREFIX", "CONDA_ROOT"}) {
    auto v = env_string(var);
    if (!v || v->empty()) continue;
    candidate(fs::path(*v) / "bin");
    candidate(fs::path(*v) / "condabin");
  }
  if (auto exe = env_string("CONDA_EXE")) {
    fs::path p(*exe);
    if (p.has_parent_path()) {
      fs::path bin = p.parent_path();
      candidate(bin);
      if (bin.has_parent_path()) candidate(bin.parent_path() / "condabin");
    }
  }
  const fs::path roots[] = {home / "miniconda3",
                            home / "anaconda3",
                            home / "miniforge3",
                            home / "mambaforge",
                            home / "micromamba",
                            home / "opt/miniconda3",
                            home / "opt/anaconda3",
                            home / "opt/miniforge3",
                            home / "opt/mambaforge",
                            "/opt/homebrew/Caskroom/miniconda/base",
                            "/opt/homebrew/Caskroom/miniforge/base",
                            "/usr/local/Caskroom/miniconda/base",
                            "/usr/local/Caskroom/miniforge/base",
                            "/opt/miniconda3",
                            "/opt/anaconda3",
                            "/opt/miniforge3"};
  for (const auto& root : roots) {
    candidate(root / "bin");
    candidate(root / "condabin");
  }
  candidate(home / ".pyenv" / "shims");
  candidate(home / ".pyenv" / "bin");
  candidate(home / ".asdf" / "shims");
  candidate(home / ".asdf" / "bin");
  candidate(home / ".local" / "share" / "fnm");
  {
    if (auto read = read_whole_file(home / ".nvm" / "alias" / "default", kSmallFileCap)) {
      std::string text = std::move(*read);
      if (is_valid_utf8(text)) {
        std::string version(trim_unicode(text));
        if (!version.empty() && version.find('/') == std::string::npos)
          candidate(home / ".nvm" / "versions" / "node" / version / "bin");
      }
    }
  }
  candidate(home / ".volta" / "bin");
  for (const auto& c : candidates)
    if (is_directory_path(c)) list.add(path_text(c));

  std::string joined;
  for (size_t i = 0; i < list.entries.size(); ++i) {
    if (i) joined += ':';
    joined += list.entries[i];
  }
  return joined;
}

void prepare_child_env(Command& cmd) {
  ensure_child_home_env(cmd);
  if (auto path = augment_child_path()) cmd.set_env("PATH", *path);
}

}  // namespace morvet
