// Image references in prompt text and the line-based config look-ups of the vision test.
#include <gtest/gtest.h>

#include "account/image_refs.hpp"
#include "account/vision_config.hpp"

namespace morvet {
namespace {

TEST(ImageRefs, ExtractAndSanitize) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
    std::string sanitized;
  };
  const Case cases[] = {
      {"whole line with blanks", "  @/Users/me/My Shots/a.png", {"/Users/me/My Shots/a.png"}, ""},
      {"inline with blanks is no ref", "see @/Users/me/My Shots/a.png now", {}, "see @/Users/me/My Shots/a.png now"},
      {"comma ends no ref", "look @/tmp/a.png, ok", {}, "look @/tmp/a.png, ok"},
      {"inline joined by one space", "some words @/tmp/a.png more words", {"/tmp/a.png"}, "some words more words"},
      {"back to back", "x @/tmp/a.png@/tmp/b.gif y", {"/tmp/a.png", "/tmp/b.gif"}, "x y"},
      {"drive path", "@C:\\shots\\A.JPG", {"C:\\shots\\A.JPG"}, ""},
      {"relative and pdf", "@shots/a.png @/tmp/a.pdf", {}, "@shots/a.png @/tmp/a.pdf"},
      {"same path twice", "@/tmp/a.png\nand @/tmp/a.png", {"/tmp/a.png"}, "and"},
      {"no refs normalised", "  indented\n\nrun  of   spaces\r\n", {}, "indented\nrun of spaces"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_prompt_image_paths(c.text), c.paths) << c.name;
    EXPECT_EQ(sanitize_prompt_image_refs(c.text).text, c.sanitized) << c.name;
  }
}

TEST(ImageRefs, Annotate) {
  EXPECT_EQ(annotate_stripped_image_paths("word\n@/a.png"), "word\n(image path: /a.png)");
  const std::string plain = "  keep  this\n\n exactly \n";
  EXPECT_EQ(annotate_stripped_image_paths(plain), plain);
  EXPECT_TRUE(is_image_path("/x/.png"));
  EXPECT_FALSE(is_image_path("/x/a."));
}

TEST(VisionConfig, SectionLookups) {
  const std::string text =
      "top = \"t\"\n[models]\ndefault = \"\"\ndefault = \"second\"\nimage_description = 'vis'\n"
      "[[models]]\nweb_search = \"w\"\n[ model.x ]\nk = 1\n";
  EXPECT_EQ(toml_get_in_section(text, "", "top"), "t");
  EXPECT_EQ(toml_get_in_section(text, "models", "default"), std::nullopt);  // the first line decides
  EXPECT_EQ(toml_get_in_section(text, "models", "image_description"), "vis");
  EXPECT_EQ(toml_get_in_section(text, "models", "web_search"), "w");
  EXPECT_EQ(toml_get_in_section(text, " model.x ", "k"), "1");
  EXPECT_EQ(toml_get_in_section(text, "model.x", "k"), std::nullopt);
  EXPECT_EQ(aux_model_override(std::string("  Auto ")), std::nullopt);
  EXPECT_EQ(aux_model_override(std::string(" morvet-2.1 ")), "morvet-2.1");
  EXPECT_EQ(aux_model_override(std::string("My-Model")), "My-Model");
}

TEST(VisionConfig, MainModelTextOnly) {
  auto route = [](std::string source, std::vector<ProviderRecord> records) {
    ProvidersConfig c;
    c.active_source = std::move(source);
    c.providers = std::move(records);
    return c;
  };
  auto rec = [](std::string id, std::string model, std::string name, std::vector<std::string> offered = {}) {
    ProviderRecord r;
    r.id = std::move(id);
    r.model = std::move(model);
    r.name = std::move(name);
    for (auto& o : offered) r.models.push_back({o, o});
    return r;
  };
  auto with_default = [](const std::string& d) { return "[models]\ndefault = \"" + d + "\"\n"; };
  struct Case {
    const char* name;
    std::string config;
    ProvidersConfig providers;
    bool text_only;
  };
  const Case cases[] = {
      {"deepseek-chat, no record", with_default("deepseek-chat"), route("custom", {}), true},
      {"gpt-4o, no record", with_default("gpt-4o"), route("custom", {}), false},
      {"official route", with_default("deepseek-chat"), route("official", {}), false},
      {"gpt-4o record", with_default("gpt-4o"), route("custom", {rec("gpt-4o", "gpt-4o", "GPT")}), true},
      {"name word first", with_default("mirror"), route("custom", {rec("mirror", "zivo-4", "DeepSeek mirror")}), true},
      {"offered zivo", with_default("my-zivo"), route("custom", {rec("my-zivo", "", "", {"Zivo-4"})}), false},
      {"no offered zivo", with_default("my-zivo"), route("custom", {rec("my-zivo", "", "")}), true},
      {"Qwen-VL-Coder", with_default("Qwen-VL-Coder"), route("custom", {}), false},
      {"empty config", "", route("custom", {}), true},
      {"official id on custom", with_default("morvet-2.1"), route("custom", {}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(main_model_is_text_only(c.config, c.providers), c.text_only) << c.name;
}

}  // namespace
}  // namespace morvet
