// The model catalogue: built-in models, the cache file search and merge, live windows, the default.
#include <gtest/gtest.h>

#include "providers/model_catalog.hpp"
#include "core/paths.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::write_file;

class CatalogTest : public test::HomeTest {};

std::vector<std::string> ids(const ModelCatalog& c) {
  std::vector<std::string> out;
  for (const auto& m : c.models) out.push_back(m.id);
  return out;
}

const ModelCatalogEntry& entry(const ModelCatalog& c, const std::string& id) {
  for (const auto& m : c.models) {
    if (m.id == id) return m;
  }
  throw std::runtime_error("no entry " + id);
}

TEST_F(CatalogTest, WithoutACacheTheCatalogueHoldsExactlyTheBuiltIns) {
  auto c = model_catalog_list();
  EXPECT_EQ(ids(c), (std::vector<std::string>{"auto", "morvet", "morvet-2.1", "morvet-2.1-fast", "morvet-2.1-pro",
                                              "morvet-2.1-rev", "morvet-img"}));
  EXPECT_EQ(c.default_model_id, "morvet-2.1");
  EXPECT_FALSE(c.origin);
  EXPECT_FALSE(entry(c, "morvet-img").context_window);
  EXPECT_EQ(entry(c, "morvet-2.1-pro").context_window, 128000u);
  int defaults = 0;
  for (const auto& m : c.models) defaults += m.is_default;
  EXPECT_EQ(defaults, 1);
  Json j = model_catalog_json(c);
  EXPECT_TRUE(j["origin"].is_null());
  EXPECT_FALSE(j["models"][0].contains("reasoningEfforts"));
}

TEST_F(CatalogTest, CacheMergeLabelsWindowsAndDefault) {
  fs::path agent = agent_home_dir("independent");
  write_file(agent / "models_cache.json", "{not json");
  write_file(home_.home() / ".morvet" / "models_cache.json", R"({
    "origin": "remote", "fetched_at": "2026-01-01T00:00:00Z",
    "models": {
      "morvet-2.1-pro": {"info": {"name": "Other", "totalContextTokens": 5,
                          "reasoning_efforts": [{"id": " hi "}, {"id": "lo", "default": "x", "isDefault": true}, 3, {"id": " "}]}},
      "morvet-img": {"info": {"context_window": 777}},
      "morvet": {"info": {"hidden": true, "totalContextTokens": 1}},
      "zivo-4": {}, "ZIVO": {}, "Zivo-x": {}, "zivo4": {},
      "Beta": {"info": {"name": "  ", "totalContextTokens": 1.5, "context_window": 9}},
      "morvet-2.1-search": {}
    }})");
  write_file(home_.home() / ".zivo" / "models_cache.json", R"({"models": {"never": {}}})");
  merge_live_context_windows({{"Beta", 4444}, {"absent-id", 1}});
  AppSettings s = load_settings();
  s.modelId = "  morvet-2.1-pro ";
  ASSERT_TRUE(save_settings(s));

  auto c = model_catalog_list();
  EXPECT_EQ(ids(c), (std::vector<std::string>{"Beta", "Zivo-x", "auto", "morvet", "morvet-2.1", "morvet-2.1-fast",
                                              "morvet-2.1-pro", "morvet-2.1-rev", "morvet-2.1-search", "morvet-img",
                                              "zivo4"}));
  EXPECT_EQ(c.origin, "remote");
  EXPECT_EQ(c.fetched_at, "2026-01-01T00:00:00Z");
  const auto& pro = entry(c, "morvet-2.1-pro");
  EXPECT_EQ(pro.label, "Morvet 2.1 Pro");
  EXPECT_EQ(pro.context_window, 128000u);
  ASSERT_EQ(pro.reasoning_efforts.size(), 2u);
  EXPECT_EQ(pro.reasoning_efforts[0].id, "hi");
  EXPECT_EQ(pro.reasoning_efforts[0].value, "hi");
  EXPECT_EQ(pro.reasoning_efforts[0].label, "hi");
  EXPECT_TRUE(pro.reasoning_efforts[1].is_default);
  EXPECT_TRUE(pro.is_default);
  EXPECT_EQ(entry(c, "morvet-img").context_window, 777u);
  EXPECT_EQ(entry(c, "morvet").context_window, 32000u);
  EXPECT_EQ(entry(c, "Beta").label, "Beta");
  EXPECT_EQ(entry(c, "Beta").context_window, 4444u);  // live beats the cache
  EXPECT_EQ(entry(c, "morvet-2.1-search").label, "Morvet 2.1 Search");
  EXPECT_EQ(entry(c, "morvet-2.1-search").context_window, 32000u);

  s.modelId = "zivo-4";
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(model_catalog_list().default_model_id, "morvet-2.1");
}

}  // namespace
}  // namespace morvet
