// A temporary agent home with an agent CLI session store the tests fill folder by folder.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli_sessions/session_folders.hpp"
#include "core/form_decode.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "session_manager/manager.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

class CliStoreTest : public HomeTest {
 protected:
  static constexpr const char* kMode = "independent";
  // What an import's own delete of a chat it could not fill goes through.
  SessionManager sessions_;

  fs::path agent_home() { return agent_home_dir(kMode); }
  fs::path sessions_root() { return agent_home() / "sessions"; }

  // <root>/<encoded cwd>/<id> with the given summary.json (when not empty) and chat history lines.
  fs::path add_cli_session(const std::string& cwd, const std::string& id, const std::string& summary,
                           const std::vector<std::string>& history = {}) {
    const fs::path dir = sessions_root() / percent_encode_component(cwd) / id;
    fs::create_directories(dir);
    if (!summary.empty()) write_file(dir / "summary.json", summary);
    if (!history.empty()) {
      std::string text;
      for (const auto& l : history) text += l + "\n";
      write_file(dir / "chat_history.jsonl", text);
    }
    return dir;
  }

  // A workbench session in the index linked to an agent session.
  std::string add_linked_session(const std::optional<std::string>& agent_id,
                                 const std::optional<std::string>& project_id = std::nullopt) {
    auto meta = create_session_record(project_id, std::string("linked"), false);
    EXPECT_TRUE(meta.has_value());
    meta->agentSessionId = agent_id;
    EXPECT_TRUE(upsert_session_meta(*meta).has_value());
    return meta->id;
  }

  static std::string summary(const std::string& title, const std::string& updated,
                             const std::optional<std::string>& cwd = std::nullopt) {
    std::string s = "{\"generated_title\":\"" + title + "\",\"updated_at\":\"" + updated + "\"";
    if (cwd) s += ",\"info\":{\"cwd\":\"" + *cwd + "\"}";
    return s + "}";
  }
  static std::string user(const std::string& text) { return Json({{"type", "user"}, {"content", text}}).dump(); }
  static std::string assistant(const std::string& text) {
    return Json({{"type", "assistant"}, {"content", text}}).dump();
  }
};

}  // namespace morvet::test
