// The scope bindings: the strict file form, the store's snapshots and saves, corrupt files kept aside.
#include <gtest/gtest.h>

#include <thread>

#include "remote_im/scope_bindings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

// The reader accepts this binding although projectId and agentSessionId are absent. Each refused
// binding in the table below differs from it in one thing, so a failure points at that one rule.
constexpr const char* kMinimal = R"({"workDir":"/w","localSessionId":"L","pendingMode":"new","turnCount":0})";

std::string file_with(const std::string& binding) { return R"({"scopes":{"k":)" + binding + "}}"; }

// Unknown members pass, both beside scopes and inside a binding, while a missing turnCount, a
// wrong type, a doubled member of a binding or an incomplete snapshot refuses the whole text.
// pendingMode is matched to the letter, so a leading space or a capital fails. turnCount has to
// fit 32 unsigned bits: 4294967296 is one too many, and 4294967295 is read in the round trip
// below.
TEST(ScopeBindingFile, StrictReadingTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", false},
           {"null", false},
           {"[]", false},
           {R"({"scopes":[]})", false},
           {R"({"scopes":{}})", true},
           {file_with(kMinimal), true},
           {file_with(R"({"workDir":"/w","localSessionId":"L","pendingMode":"new"})"), false},
           {file_with(R"({"workDir":"/w","localSessionId":"L","pendingMode":"new","turnCount":-1})"), false},
           {file_with(R"({"workDir":"/w","localSessionId":"L","pendingMode":"new","turnCount":4294967296})"), false},
           {file_with(R"({"workDir":"/w","localSessionId":"L","pendingMode":"new","turnCount":1.5})"), false},
           {file_with(R"({"workDir":"/w","localSessionId":"L","pendingMode":" continue","turnCount":0})"), false},
           {file_with(R"({"workDir":"/w","localSessionId":"L","pendingMode":"Continue","turnCount":0})"), false},
           {file_with(R"({"workDir":"/w","workDir":"/x","localSessionId":"L","pendingMode":"new","turnCount":0})"), false},
           {file_with(R"({"workDir":5,"localSessionId":"L","pendingMode":"new","turnCount":0})"), false},
           {file_with(R"({"workDir":"/w","localSessionId":"L","pendingMode":"new","turnCount":0,"contextUsage":{"totalTokens":1}})"), false},
           {file_with(R"({"workDir":"/w","localSessionId":"L","pendingMode":"new","turnCount":0,"lastCompact":{"tokensBefore":1}})"), false},
           {file_with(R"({"workDir":"/w","localSessionId":"L","pendingMode":"new","turnCount":0,"extra":[1]})"), true},
           {R"({"scopes":{},"other":1})", true},
           {file_with(kMinimal) + " x", false},
           {"\xEF\xBB\xBF" + file_with(kMinimal), false},
       }) {
    EXPECT_EQ(parse_scope_bindings(c.text).has_value(), c.ok) << c.text;
  }
  // A doubled scope key is treated unlike a doubled member inside a binding, which the table above
  // refuses: here both bindings are valid and the second replaces the first.
  auto twice = parse_scope_bindings(
      R"({"scopes":{"k":{"workDir":"/a","localSessionId":"L","pendingMode":"new","turnCount":0},)"
      R"("k":{"workDir":"/b","localSessionId":"L","pendingMode":"resume","turnCount":3}}})");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->at("k").workDir, "/b") << "the later binding of a scope key wins";
}

TEST(ScopeBindingFile, RoundTripWritesNullsAndLeavesOutSnapshots) {
  auto table = parse_scope_bindings(file_with(
      R"({"projectId":null,"workDir":"/w","localSessionId":"L","agentSessionId":null,"pendingMode":"continue","turnCount":4294967295})"));
  ASSERT_TRUE(table) << table.error();
  const ScopeBinding& b = table->at("k");
  EXPECT_FALSE(b.projectId);
  EXPECT_FALSE(b.agentSessionId);
  EXPECT_EQ(b.pendingMode, PendingMode::Continue);
  EXPECT_EQ(b.turnCount, 4294967295u);
  // The text is compared whole, so member order, the two-space indent and the absence of a final
  // line break all belong to the form. Empty ids are written as null, but unset snapshots do not
  // appear at all.
  EXPECT_EQ(serialize_scope_bindings(*table),
            "{\n  \"scopes\": {\n    \"k\": {\n      \"projectId\": null,\n      \"workDir\": \"/w\",\n"
            "      \"localSessionId\": \"L\",\n      \"agentSessionId\": null,\n      \"pendingMode\": \"continue\",\n"
            "      \"turnCount\": 4294967295\n    }\n  }\n}");

  ScopeBinding full = b;
  // Set and empty fields are mixed, so the strict reader has to accept whatever the writer makes
  // of an empty one and give back an equal binding.
  full.contextUsage = ContextUsageSnapshot{12, std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt, "compact"};
  full.lastCompact = ContextCompactSnapshot{"auto", 180000, 42000, std::nullopt, "kept plan"};
  auto back = parse_scope_bindings(serialize_scope_bindings({{"k", full}}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->at("k"), full);
  // An empty table still needs its scopes member, since the reader refuses a bare {}.
  EXPECT_EQ(serialize_scope_bindings({}), "{\n  \"scopes\": {}\n}");
}

class ScopeBindingStoreTest : public test::HomeTest {
 protected:
  fs::path path() { return home_.app_home() / "remote" / "scope-bindings.json"; }
};

TEST_F(ScopeBindingStoreTest, SnapshotsStayInMemoryUntilASave) {
  {
    // This store ends with the block, so the next one can know only what reached the disk.
    ScopeBindingStore store(path());
    EXPECT_FALSE(find_scope_binding(store, "a"));
    ScopeBinding first = binding_snapshot(store, "a", "/work");
    EXPECT_EQ(first.workDir, "/work");
    EXPECT_EQ(first.localSessionId.size(), 36u);
    EXPECT_EQ(first.pendingMode, PendingMode::New);
    EXPECT_EQ(binding_snapshot(store, "a", "/other"), first) << "a second snapshot finds the first";
    EXPECT_FALSE(fs::exists(path()));
  }
  ScopeBindingStore restarted(path());
  // The first store's binding for "a" was never written, so this one is made anew. It is not saved
  // by itself either: the save of "b" below carries it into the file.
  ScopeBinding again = binding_snapshot(restarted, "a", "/work");
  ScopeBinding b = binding_snapshot(restarted, "b", "/work");
  b.agentSessionId = "agent-1";
  b.pendingMode = PendingMode::Continue;
  b.turnCount = 1;
  save_scope_binding(restarted, "b", b);
  ASSERT_TRUE(fs::exists(path())) << "the first save creates the folder and the file";

  ScopeBindingStore reloaded(path());
  EXPECT_EQ(find_scope_binding(reloaded, "b"), b);
  EXPECT_EQ(find_scope_binding(reloaded, "a"), again) << "every save writes the whole table";
}

TEST_F(ScopeBindingStoreTest, CorruptFileIsKeptAside) {
  // This is well-formed JSON, but its binding lacks required members; one such binding costs the
  // whole table.
  test::write_file(path(), R"({"scopes":{"k":{"workDir":"/w"}}})");
  ScopeBindingStore store(path());
  EXPECT_TRUE(store.table().empty());
  EXPECT_FALSE(fs::exists(path()));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(path().parent_path())) {
    if (e.path().filename().string().starts_with("scope-bindings.corrupt-")) {
      ++kept;
      EXPECT_EQ(test::read_file(e.path()), R"({"scopes":{"k":{"workDir":"/w"}}})");
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(ScopeBindingStoreTest, ConcurrentSavesKeepEveryBinding) {
  ScopeBindingStore store(path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string key = "s" + std::to_string(t) + "-" + std::to_string(i);
        save_scope_binding(store, key, new_scope_binding("/w"));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Coming after the joins, this save writes the complete table whatever order the concurrent
  // saves landed in. Four threads with 10 keys each and this one make the 41 bindings that a new
  // store reads back from the file.
  save_scope_binding(store, "last", new_scope_binding("/w"));
  EXPECT_EQ(ScopeBindingStore(path()).table().size(), 41u);
}

}  // namespace
}  // namespace morvet
