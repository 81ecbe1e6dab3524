// The fake agent fixture: scenario and record files in a temporary folder, named in the environment.
#include "support/fake_agent.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "stores/settings.hpp"

namespace morvet::test {

std::filesystem::path fake_agent_path() { return std::filesystem::path(MORVET_TEST_BINARY_DIR) / "fake_agent"; }

namespace {
std::filesystem::path make_scenario(const TempDir& d, const Json& scenario) {
  auto p = d.path() / "scenario.json";
  write_file(p, scenario.dump());
  return p;
}
}  // namespace

FakeAgent::FakeAgent(const Json& scenario)
    : scenario_(make_scenario(dir_, scenario)),
      record_(dir_.path() / "record.jsonl"),
      scenario_env_("FAKE_AGENT_SCENARIO", scenario_.string()),
      record_env_("FAKE_AGENT_RECORD", record_.string()) {}

namespace {
std::vector<Json> read_records(const std::filesystem::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}
}  // namespace

Json FakeAgent::start_record() const {
  for (auto& r : read_records(record_)) {
    if (r.contains("argv")) return r;
  }
  return nullptr;
}

std::vector<Json> FakeAgent::received() const {
  std::vector<Json> out;
  for (auto& r : read_records(record_)) {
    if (r.contains("line")) out.push_back(r["line"]);
  }
  return out;
}

bool FakeAgent::wait_received(const std::function<bool(const std::vector<Json>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(received())) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Json FakeAgent::answer_to(int64_t id, std::chrono::milliseconds timeout) const {
  Json answer;
  (void)wait_received(
      [&](const std::vector<Json>& lines) {
        for (const Json& line : lines) {
          if (line.is_object() && line.value("id", Json()) == Json(id) && !line.contains("method")) {
            answer = line;
            return true;
          }
        }
        return false;
      },
      timeout);
  return answer;
}

std::vector<std::string> FakeAgent::received_raw() const {
  std::vector<std::string> out;
  for (auto& r : read_records(record_)) {
    if (r.contains("raw")) out.push_back(r["raw"].get<std::string>());
  }
  return out;
}

std::vector<Json> FakeAgent::received_method(const std::string& method) const {
  std::vector<Json> out;
  for (auto& l : received()) {
    if (l.is_object() && l.value("method", "") == method) out.push_back(l);
  }
  return out;
}

std::vector<pid_t> FakeAgent::readers_of(const std::string& method) const {
  std::vector<pid_t> out;
  for (auto& r : read_records(record_)) {
    if (!r.contains("line") || !r.contains("pid")) continue;
    const Json& l = r["line"];
    if (!l.is_object() || l.value("method", "") != method) continue;
    const pid_t pid = r["pid"].get<pid_t>();
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  }
  return out;
}

std::unique_ptr<FakeAgent> install_fake_cli(const Json& scenario) {
  auto fake = std::make_unique<FakeAgent>(scenario);
  auto saved = update_settings([](AppSettings& s) {
    s.manualCliPath = fake_agent_path().string();
    return Status{};
  });
  EXPECT_TRUE(saved.has_value()) << saved.error();
  return fake;
}

}  // namespace morvet::test
