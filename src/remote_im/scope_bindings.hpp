// What each chat scope is bound to (work folder, App session, agent session) and the store that keeps
// the bindings in memory and in remote/scope-bindings.json.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

enum class PendingMode { New, Resume, Continue };
// "new", "resume", "continue".
std::string_view pending_mode_word(PendingMode m);

struct ContextUsageSnapshot {
  std::optional<uint64_t> totalTokens;
  std::optional<uint64_t> inputTokens;
  std::optional<uint64_t> outputTokens;
  std::optional<uint64_t> systemTokens;
  std::optional<uint64_t> toolsTokens;
  std::optional<uint64_t> historyTokens;
  std::string source;
  bool operator==(const ContextUsageSnapshot&) const = default;
};

struct ContextCompactSnapshot {
  std::string trigger;
  std::optional<uint64_t> tokensBefore;
  std::optional<uint64_t> tokensAfter;
  std::optional<std::string> summaryPreview;
  std::optional<std::string> note;
  bool operator==(const ContextCompactSnapshot&) const = default;
};

struct ScopeBinding {
  std::optional<std::string> projectId;
  std::string workDir;
  std::string localSessionId;
  std::optional<std::string> agentSessionId;
  PendingMode pendingMode = PendingMode::New;
  uint32_t turnCount = 0;
  std::optional<ContextUsageSnapshot> contextUsage;
  std::optional<ContextCompactSnapshot> lastCompact;
  bool operator==(const ScopeBinding&) const = default;
};
void to_json(Json& j, const ScopeBinding& b);

using ScopeBindingTable = std::map<std::string, ScopeBinding>;

// The file's text read as the bindings table; the error names the fault.
Result<ScopeBindingTable> parse_scope_bindings(std::string_view text);
// The file's pretty form: {"scopes": {...}}, two-space indentation, no final line feed.
std::string serialize_scope_bindings(const ScopeBindingTable& table);

// The bindings of one running bridge. The table lock is held only for one lookup, insertion or copy.
class ScopeBindingStore {
 public:
  // Loads the file at `path`: a missing file gives an empty table; one that cannot be read or parsed
  // is moved aside (so the next save does not destroy it) and gives an empty table.
  explicit ScopeBindingStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  ScopeBindingTable table() const;

 private:
  friend std::optional<ScopeBinding> find_scope_binding(const ScopeBindingStore&, const std::string&);
  friend ScopeBinding binding_snapshot(ScopeBindingStore&, const std::string&, const std::string&);
  friend void save_scope_binding(ScopeBindingStore&, const std::string&, const ScopeBinding&);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  ScopeBindingTable table_;
  // Serialises saves from the copy to the write, so the file never goes back to an older table.
  std::mutex save_mu_;
};

// The table of the file at `path`; empty when it is missing, and when it is unusable (then moved aside).
ScopeBindingTable load_scope_bindings(const std::filesystem::path& path);
// <app home>/remote/scope-bindings.json.
std::filesystem::path scope_bindings_path();

std::optional<ScopeBinding> find_scope_binding(const ScopeBindingStore& store, const std::string& key);
// The key's binding; a new one for `default_work_dir` is put in memory first when it has none.
ScopeBinding binding_snapshot(ScopeBindingStore& store, const std::string& key, const std::string& default_work_dir);
// Stores the binding and rewrites the file through the locked atomic write; a failure is logged only.
void save_scope_binding(ScopeBindingStore& store, const std::string& key, const ScopeBinding& binding);
// A fresh binding: the folder, a new App session id, no agent session, "new", no turns.
ScopeBinding new_scope_binding(const std::string& work_dir);

}  // namespace morvet
