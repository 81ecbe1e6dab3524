// Reading and writing provider tables of the agent home's config.toml.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "agent_config/agent_home_config.hpp"
#include "core/paths.hpp"
#include "providers/config_repairs.hpp"
#include "providers/config_tables.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::LogCapture;
using test::read_file;
using test::write_file;

fs::path config() { return agent_home_config_path(); }

TEST_F(HomeTest, TableWithOnlyBaseUrlGivesOneRecordNamedByItsId) {
  write_file(config(), "[model.acme]\nbase_url = \"https://acme.test/v1\"\n");
  auto cfg = load_providers_config();
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->providers.size(), 1u);
  const auto& r = cfg->providers[0];
  EXPECT_EQ(r.id, "acme");
  EXPECT_EQ(r.model, "acme");
  EXPECT_EQ(r.name, "acme");
  EXPECT_EQ(r.api_backend, "chat_completions");
  EXPECT_EQ(r.models, (std::vector<ProviderModelEntry>{{"acme", "acme"}}));
  EXPECT_TRUE(r.efforts.empty());
  EXPECT_FALSE(r.context_window);
  EXPECT_FALSE(r.has_api_key);
  EXPECT_EQ(cfg->active_source, "official");
  EXPECT_FALSE(cfg->default_model);
}

// The providers a load gives are those of the file as it is now, however alike two of its states are (an
// edit in place of the same size in the same instant), also when a load before kept what it read.
TEST_F(HomeTest, EachLoadGivesTheProvidersOfTheFileAsItIsNow) {
  const auto table = [](const char* id) { return "[model." + std::string(id) + "]\nbase_url = \"https://a.test\"\n"; };
  struct Step {
    const char* what;
    std::optional<std::string> text;  // nothing: the file is removed
    std::vector<std::string> ids;
  } steps[] = {
      {"first", table("acme"), {"acme"}},
      {"the same text again", table("acme"), {"acme"}},
      {"an edit in place of the same size", table("acmf"), {"acmf"}},
      {"removed", std::nullopt, {}},
      {"back as it was", table("acme"), {"acme"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.text) {
      write_file(config(), *step.text);
    } else {
      fs::remove(config());
    }
    auto cfg = load_providers_config();
    ASSERT_TRUE(cfg) << cfg.error();
    std::vector<std::string> ids;
    for (const auto& r : cfg->providers) ids.push_back(r.id);
    EXPECT_EQ(ids, step.ids);
  }
}

TEST_F(HomeTest, QuotedContextWindowIsRewrittenBareOnceWithItsLogLine) {
  write_file(config(), "[model.a]\r\nbase_url = \"https://a.test\"\r\ncontext_window = \"128000\"\r\n[other]\ncontext_window = 'x'\n");
  LogCapture logs;
  auto first = load_providers_config();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->providers.at(0).context_window, 128000u);
  EXPECT_EQ(read_file(config()),
            "[model.a]\nbase_url = \"https://a.test\"\ncontext_window = 128000\n[other]\ncontext_window = 'x'\n");
  ASSERT_TRUE(load_providers_config());
  auto msgs = logs.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                       "repaired quoted integer fields (e.g. context_window) in agent-home config.toml"),
            1);
}

// The repair is found however the key and its quoted value are spaced.
TEST_F(HomeTest, QuotedContextWindowIsRepairedHoweverItIsSpaced) {
  for (const char* line : {"context_window=\"5\"", "context_window \t=\t'5'", "context_window = \"5\""}) {
    SCOPED_TRACE(line);
    write_file(config(), std::string("[model.a]\nbase_url = \"https://a.test\"\n") + line + "\n");
    auto cfg = load_providers_config();
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->providers.at(0).context_window, 5u);
    EXPECT_EQ(read_file(config()), "[model.a]\nbase_url = \"https://a.test\"\ncontext_window = 5\n");
  }
}

TEST_F(HomeTest, ReaderDialectEdgeCases) {
  write_file(config(),
             "[models]\ndefault = \"b.c\"\n"
             "[model.\"b.c\"]\nbase_url = \"https://x\" # note\napi_backend = \" responses \"\ncontext_window = 0\n"
             "app_models = '[{\"id\":\" m \",\"name\":\"\"},{\"id\":\"m\",\"name\":\"dup\"}]'\n"
             "app_efforts = '[[\"lo\",\"Low\",true],{\"id\":\"hi\",\"isDefault\":true}]'\n"
             "[model.]\nbase_url = \"https://ignored\"\n"
             "[model.z] # comment\nbase_url = \"https://ignored-too\"\n"
             "[model.blank]\nbase_url = \"  \"\n");
  auto cfg = load_providers_config();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->providers.size(), 1u);
  const auto& r = cfg->providers[0];
  EXPECT_EQ(r.id, "b.c");
  EXPECT_EQ(r.base_url, "https://x");  // a trailing comment is no part of the value
  EXPECT_EQ(r.api_backend, "responses");
  EXPECT_FALSE(r.context_window);
  EXPECT_EQ(r.models, (std::vector<ProviderModelEntry>{{"m", "m"}}));
  EXPECT_EQ(r.efforts, (std::vector<ProviderEffortEntry>{{"lo", "Low", true}, {"hi", "hi", false}}));
  EXPECT_TRUE(r.is_default);
  EXPECT_EQ(cfg->active_source, "custom");
  EXPECT_EQ(cfg->active_provider_id, "b.c");
}

TEST_F(HomeTest, DefaultNamingNoTableStaysOfficial) {
  write_file(config(), "[models]\ndefault = \"ghost\"\n[model.a]\nbase_url = \"https://a\"\n");
  auto cfg = load_providers_config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->active_source, "official");
  EXPECT_EQ(cfg->default_model, "ghost");
  EXPECT_FALSE(cfg->active_provider_id);
  EXPECT_FALSE(cfg->providers[0].is_default);
}

TEST(ProviderIds, Slugify) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {{"My Provider!", "my-provider"}, {"..x", nullptr}, {"  ", nullptr},
               {"\xC3\x89" "cole", "cole"},          {"a.b_c", "a.b_c"}, {"--x--y--", "x--y"}};
  for (const auto& c : cases) {
    auto r = slugify_provider_id(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "provider id must start with a letter or digit");
    }
  }
}

TEST(ProviderUrls, NormalizeBaseUrl) {
  struct Case {
    const char* in;
    const char* backend;
    bool full;
    const char* out;
  } cases[] = {
      {" https://h/ ", "chat_completions", false, "https://h/v1"},
      {"https://h//", "", false, "https://h/v1"},
      {"https://h/V1", "responses", false, "https://h/V1"},
      {"https://h/v1/x", "messages", false, "https://h/v1/x"},
      {"https://h/api/chat/completions", "chat_completions", false, "https://h/api/chat/completions"},
      {"https://h/a/responses/", "responses", false, "https://h/a/responses"},
      {"https://h/raw", "chat_completions", true, "https://h/raw"},
      {"https://h/raw", "Responses", false, "https://h/raw"},
      {"   ", "", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_provider_base_url(c.in, c.backend, c.full), c.out) << c.in;
}

TEST(ProviderText, SetDefaultModel) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "[models]\ndefault = \"x\"\n"},
      {"a = 1\n\n", "a = 1\n[models]\ndefault = \"x\"\n"},
      {"[models]\r\nmax_retries = 3\r\n[model.a]\r\n", "[models]\nmax_retries = 3\ndefault = \"x\"\n[model.a]"},
      {"[models]\nmax_retries = 3\n", "[models]\ndefault = \"x\"\nmax_retries = 3"},
      {"[models]\ndefault = \"old\"\n", "[models]\ndefault = \"x\""},
      {"[models]\n[models]\ndefault = 1\n", "[models]\ndefault = \"x\"\n[models]\ndefault = 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_default_model_in_config(c.in, "x"), c.out) << c.in;
}

TEST(ProviderText, TablesAreReadLineByLine) {
  const std::string text =
      "[model.a]\nk = 1\n\"q.k\" = 'v'\ninline = { x = 1 }\n[[model.b]]\nk = 2\n[model.'c']\n# k = 3\nk = \"4\" \n";
  const auto tables = parse_provider_tables(text);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].id, "a");
  EXPECT_EQ(tables[0].keys,
            (std::map<std::string, std::string>{{"k", "1"}, {"\"q.k\"", "v"}, {"inline", "{ x = 1 }"}}));
  EXPECT_EQ(tables[0].start_line, 0u);
  EXPECT_EQ(tables[0].end_line, 4u);
  EXPECT_EQ(tables[1].id, "c");
  EXPECT_EQ(tables[1].keys, (std::map<std::string, std::string>{{"k", "4"}}));
  EXPECT_EQ(tables[1].start_line, 6u);
  EXPECT_EQ(tables[1].end_line, 9u);
}

TEST(ProviderText, RemoveTableSqueezesBlankRuns) {
  std::string text = "a = 1\n\n\n\n[model.x]\nbase_url = \"u\"\n# trailing\n\n[model.y]\nk = 1";
  EXPECT_EQ(remove_provider_table(text, "x"), "a = 1\n\n\n[model.y]\nk = 1\n");
  EXPECT_EQ(remove_provider_table(text, "nope"), text);
}

TEST(ProviderText, RenderLines) {
  EXPECT_EQ(render_provider_line("context_window", "+00128"), "context_window = 128");
  EXPECT_EQ(render_provider_line("context_window", "big"), "context_window = \"big\"");
  EXPECT_EQ(render_provider_line("app_base_url_full_path", "Yes"), "app_base_url_full_path = true");
  EXPECT_EQ(render_provider_line("app_base_url_full_path", "off"), "app_base_url_full_path = false");
  EXPECT_EQ(render_provider_line("name", ""), std::nullopt);
  EXPECT_EQ(render_provider_table("", "a.b", {{"model", "m"}}), "[model.\"a.b\"]\nmodel = \"m\"\n");
  EXPECT_EQ(render_provider_table("x = 1\n\n\n", "a", {{"model", "m"}}), "x = 1\n\n[model.a]\nmodel = \"m\"\n");
}

ProviderUpsertRequest request(std::string id, std::string base, std::optional<std::string> key = "sk-1") {
  ProviderUpsertRequest r;
  r.id = std::move(id);
  r.base_url = std::move(base);
  r.api_key = std::move(key);
  return r;
}

TEST_F(HomeTest, UpsertWritesValidTomlWhateverTheValuesHold) {
  auto req = request("evil", "https://h.test/v1?q=\"x\"\n[models]\ndefault = \"pwn\"");
  req.name = "Quote \" back \\ slash\nnewline\x7f del \x01 ctl \xff bad";
  req.api_key = "k\"ey\nnext";
  auto cfg = upsert_provider(req);
  ASSERT_TRUE(cfg) << cfg.error();
  std::string text = read_file(config());
  toml::table parsed;
  ASSERT_NO_THROW(parsed = toml::parse(text)) << text;
  EXPECT_EQ(parsed["model"]["evil"]["name"].value<std::string>(),
            "Quote \" back \\ slash\nnewline\x7f del \x01 ctl \xEF\xBF\xBD bad");
  EXPECT_EQ(parsed["model"]["evil"]["api_key"].value<std::string>(), "k\"ey\nnext");
  EXPECT_FALSE(parsed["models"]["default"]);
  ASSERT_EQ(cfg->providers.size(), 1u);
  EXPECT_EQ(cfg->providers[0].name, *parsed["model"]["evil"]["name"].value<std::string>());
  EXPECT_FALSE(cfg->default_model);
}

TEST_F(HomeTest, UpsertKeepsKeyAndValuesOnUpdate) {
  auto first = request("Acme", "https://acme.test/");
  first.context_window = 9000;
  first.models = std::vector<ProviderModelEntry>{{"m1", "M1"}, {"m2", ""}};
  first.model = "m2";
  ASSERT_TRUE(upsert_provider(first));
  write_file(config(), read_file(config()) + "\n\n\n[other]\nz = 1\n");

  auto update = request("acme", "https://acme.test/v1", std::string());
  update.model = "zzz";
  auto cfg = upsert_provider(update);
  ASSERT_TRUE(cfg) << cfg.error();
  const auto& r = cfg->providers.at(0);
  EXPECT_TRUE(r.has_api_key);
  EXPECT_EQ(r.model, "m1");  // not among the stored models: the first one
  EXPECT_EQ(r.context_window, 9000u);
  EXPECT_EQ(r.name, "acme");
  std::string text = read_file(config());
  EXPECT_NE(text.find("[other]\nz = 1\n\n[model.acme]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("api_key = \"sk-1\""), std::string::npos);

  auto zero = request("acme", "https://acme.test/v1", std::nullopt);
  zero.context_window = 0;
  cfg = upsert_provider(zero);
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->providers.at(0).context_window);
}

TEST_F(HomeTest, UpsertRefusals) {
  struct Case {
    ProviderUpsertRequest req;
    const char* error;
  } cases[] = {
      {request("..x", "https://a"), "provider id must start with a letter or digit"},
      {request("a", "  /// "), "base_url is required"},
      {request("a", "HTTPS://a"), "base_url must start with http:// or https://"},
      {request("a", "https://a", std::nullopt), "api_key is required for custom providers"},
      {request("a", "https://a", std::string("   ")), "api_key is required for custom providers"},
  };
  for (auto& c : cases) {
    auto r = upsert_provider(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  ASSERT_TRUE(upsert_provider(request("a", "https://a")));
  auto dup = request("a", "https://a");
  dup.create_only = true;
  EXPECT_EQ(upsert_provider(dup).error(), "provider id `a` already exists");
}

TEST_F(HomeTest, ActivateSources) {
  ASSERT_TRUE(upsert_provider(request("acme", "https://acme.test")));
  write_file(app_home_dir() / "agent-home" / "auth.json", "{}");
  auto cfg = activate_provider("  CUSTOM ", "acme");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->active_source, "custom");
  EXPECT_FALSE(fs::exists(app_home_dir() / "agent-home" / "auth.json"));
  EXPECT_EQ(activate_provider("custom", "  ").error(), "providerId is required for custom source");
  EXPECT_EQ(activate_provider("custom", "ghost").error(), "unknown provider `ghost`");
  EXPECT_EQ(activate_provider(" Foo ", std::nullopt).error(), "unknown source `foo` (use official|custom)");
  cfg = activate_provider("Official", std::nullopt);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->default_model, DEFAULT_MODEL_ID);
  EXPECT_EQ(cfg->active_source, "official");
}

TEST(ProviderText, MaxRetries) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "[models]\nmax_retries = 12\n"},
      {"[models]\nmax_retries = 20\n", "[models]\nmax_retries = 20\n"},
      {"[models]\nmax_retries = \"15\"\n", "[models]\nmax_retries = \"15\"\n"},
      {"[models]\nmax_retries = '15'\n", "[models]\nmax_retries = '15'\n"},
      {"[models]\na = 1\nmax_retries = 5\nb = 2\n", "[models]\na = 1\nmax_retries = 12\nb = 2"},
      {"[models]\ndefault = \"x\"\n[model.a]\n", "[models]\ndefault = \"x\"\nmax_retries = 12\n[model.a]"},
      {"[x]\n[models]\n", "[x]\n[models]\nmax_retries = 12"},
      {"[models.extra]\nmax_retries = 30\n", "[models.extra]\nmax_retries = 30\n"},
      {"a = 1\n", "a = 1\n[models]\nmax_retries = 12\n"},
      {"[models]\n[models]\nx = 1\n", "[models]\n[models]\nmax_retries = 12\nx = 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_models_max_retries_text(c.in), c.out) << c.in;
}

TEST_F(HomeTest, RepairBaseUrlsAddsVersionPathOnly) {
  write_file(config(),
             "[models]\ndefault = \"a\"\n[model.a]\nbase_url = \"https://a.test\"\napi_key = \"k\"\n"
             "[model.b]\nbase_url = \"https://b.test/v1/\"\n"
             "[model.c]\nbase_url = \"https://c.test\"\napp_base_url_full_path = true\n");
  LogCapture logs;
  repair_provider_base_urls();
  auto tables = parse_provider_tables(read_file(config()));
  std::map<std::string, std::string> base;
  for (auto& t : tables) base[t.id] = *t.get("base_url");
  EXPECT_EQ(base["a"], "https://a.test/v1");
  EXPECT_EQ(base["b"], "https://b.test/v1/");
  EXPECT_EQ(base["c"], "https://c.test");
  EXPECT_EQ(read_models_default(read_file(config())), "a");
  EXPECT_TRUE(logs.contains("repaired base_url to include /v1"));
  std::string before = read_file(config());
  repair_provider_base_urls();
  EXPECT_EQ(read_file(config()), before);
}

}  // namespace
}  // namespace morvet
