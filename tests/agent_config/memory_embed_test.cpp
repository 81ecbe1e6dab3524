// The memory embedding keys of config.toml: number text, range checks, patch steps, view and preview.
#include <gtest/gtest.h>

#include "agent_config/memory_embed.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

// Whole values lose their decimal point and small or large ones are spelled out without an
// exponent. 2.9999999999999996 is the double right below 3 and still gives "3", and negative zero
// loses its sign.
TEST(MemoryEmbedFloat, Text) {
  const std::pair<double, std::string> cases[] = {
      {3.0, "3"},      {0.5, "0.5"},         {2.9999999999999996, "3"}, {-0.0, "0"},
      {0.35, "0.35"}, {1e-7, "0.0000001"}, {1e15, "1000000000000000"}, {-2.25, "-2.25"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(format_toml_float(v), want) << v;
  // The parsers return an empty result for text they refuse. A leading plus and a trailing comment
  // are accepted, inf is not, and 4294967296 is 2^32, one more than a u32 can hold.
  EXPECT_EQ(parse_toml_f64("+1.5"), 1.5);
  EXPECT_FALSE(parse_toml_f64("inf"));
  EXPECT_EQ(parse_toml_u32("5 # five"), 5u);
  EXPECT_FALSE(parse_toml_u32("4294967296"));
}

// Sets nothing but `values`, keyed by the view's JSON names. A test that wants the model cleared
// by flag must set `clear_embedding_model` itself.
MemoryEmbedConfigPatch patch_of(Json values) {
  MemoryEmbedConfigPatch p;
  p.values = std::move(values);
  return p;
}

// Each limit is tried on the value just inside and the one just outside, such as 16384 and 16385.
// An empty `want` means the patch is accepted. Negative zero passes the "at least 0" check because
// it compares equal to zero.
TEST(MemoryEmbedPatch, RangeChecks) {
  const std::pair<Json, std::string> cases[] = {
      {{{"embeddingDimensions", 0}}, "embedding.dimensions out of range: 0 (expected 1\u201316384)"},
      {{{"embeddingDimensions", 16385}}, "embedding.dimensions out of range: 16385 (expected 1\u201316384)"},
      {{{"embeddingDimensions", 16384}}, ""},
      {{{"searchMaxResults", 101}}, "search.max_results out of range: 101 (expected 1\u2013100)"},
      {{{"searchMaxResults", 1}}, ""},
      {{{"mmrLambda", 1.0000001}}, "mmr.lambda must be \u2264 1.0 (got 1.0000001)"},
      {{{"mmrLambda", 1.0}}, ""},
      {{{"searchTextWeight", -1.0}}, "search.text_weight must be a finite number \u2265 0 (got -1)"},
      {{{"dreamMinHours", -0.0}}, ""},
      // The dimensions are checked before the floats.
      {{{"searchMinScore", -1.0}, {"embeddingDimensions", 0}},
       "embedding.dimensions out of range: 0 (expected 1\u201316384)"},
  };
  for (const auto& [values, want] : cases) {
    auto st = validate_memory_embed_patch(patch_of(values));
    // Success is turned into an empty string, so one comparison covers both accepted and refused
    // patches.
    EXPECT_EQ(st ? std::string() : st.error(), want) << values.dump();
  }
}

// A blank model deletes the model line, but a blank provider leaves the text as it was. The edit
// is bound to its table, so the `model` key under [other] stays.
TEST(MemoryEmbedPatch, ModelLinesAndEscaping) {
  const std::string text = "[memory.embedding]\nmodel = \"old\"\nprovider = \"p\"\n[other]\nmodel = \"keep\"\n";
  EXPECT_EQ(apply_memory_embed_patch(text, patch_of({{"embeddingModel", "   "}})),
            "[memory.embedding]\nprovider = \"p\"\n[other]\nmodel = \"keep\"\n");
  // The flag wins over the value given beside it: "y" is not written, and the result equals that
  // of an empty model.
  MemoryEmbedConfigPatch clear = patch_of({{"embeddingModel", "y"}});
  clear.clear_embedding_model = true;
  EXPECT_EQ(apply_memory_embed_patch(text, clear), apply_memory_embed_patch(text, patch_of({{"embeddingModel", ""}})));
  EXPECT_EQ(apply_memory_embed_patch(text, patch_of({{"embeddingProvider", " "}})), text);
  // The value is trimmed and its line breaks are written as the two characters \n, so [x] stays
  // inside the quoted string and opens no table. Starting from empty text, both table headers are
  // created, and 3.0 is written as 3.
  const std::string injected =
      apply_memory_embed_patch("", patch_of({{"embeddingModel", " m\n[x]\nevil = 1 "}, {"searchMinScore", 3.0}}));
  EXPECT_EQ(injected, "[memory.embedding]\nmodel = \"m\\n[x]\\nevil = 1\"\n[memory.search]\nmin_score = 3\n");
}

// The text mixes good lines with ones the view must skip. A comment after a number is tolerated
// where one after a boolean is not, and an empty model counts as none, which leaves the CLI search
// mode at keyword.
TEST(MemoryEmbedView, ParsingAndPreview) {
  const std::string text =
      "top = 1\n[memory]\napi_key = \"sk-abcdefghijklmnop\"\n# note\n[memory.search]\nmax_results = 5 # five\n"
      "min_score = -1\nmin_score = oops\n[memory.search.mmr]\nenabled = true # on\n[ memory.dream ]\nenabled = true\n"
      "[memory.embedding]\nmodel = \"\"\n[other]\nx = 1\n";
  MemoryEmbedConfigView v = build_memory_embed_view("/c", "/h", "shared", text, true);
  Json j = to_json(v);
  EXPECT_EQ(j["searchMaxResults"], 5);
  EXPECT_EQ(j["searchMinScore"], -1.0) << "the last parsable line wins";
  EXPECT_TRUE(j["mmrEnabled"].is_null()) << "a comment after a boolean is not parsed";
  EXPECT_TRUE(j["dreamEnabled"].is_null()) << "a header with inner blanks is another table";
  EXPECT_TRUE(j["embeddingModel"].is_null());
  EXPECT_EQ(j["cliSearchMode"], "keyword");
  EXPECT_EQ(j["writable"], false);
  // The preview keeps the memory tables alone, with a blank line between them: the top-level key,
  // [ memory.dream ] and [other] are gone. Lines that don't parse, such as min_score = oops, are
  // still shown as written, while the key's value is replaced.
  EXPECT_EQ(v.redacted_preview,
            "[memory]\napi_key = [REDACTED]\n# note\n\n[memory.search]\nmax_results = 5 # five\nmin_score = -1\n"
            "min_score = oops\n\n[memory.search.mmr]\nenabled = true # on\n\n[memory.embedding]\nmodel = \"\"\n")
      << "a header with inner blanks is not a memory section";
}

class MemoryEmbedFile : public test::HomeTest {
 protected:
  // The file that the "independent" mode edits; the tests read it directly to check the bytes on
  // disk.
  fs::path config() const { return home_.app_home() / "agent-home" / "config.toml"; }
};

// The steps share one file and build on each other: it must still be absent after the empty and
// the refused patches, and is created by hand only then.
TEST_F(MemoryEmbedFile, PatchWritesOnlyWhatIsGiven) {
  auto empty = patch_memory_embed_config("independent", MemoryEmbedConfigPatch{});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(fs::exists(config())) << "an empty patch creates no file";
  // The mode is trimmed and compared without regard to case, and it is checked even when the patch
  // has nothing to write.
  EXPECT_EQ(patch_memory_embed_config(" Shared ", MemoryEmbedConfigPatch{}).error(),
            "shared session mode: agent-home config.toml is not the live MORVET_HOME; switch to independent to "
            "edit memory embedding keys");
  EXPECT_FALSE(patch_memory_embed_config("independent", patch_of({{"embeddingDimensions", 0}})));
  EXPECT_FALSE(fs::exists(config()));

  write_file(config(), "model = \"top\"\n");
  // The new table goes below the existing top-level key, since in TOML a key after a header
  // belongs to that table. The dimensions are written before the model although the patch names
  // them second.
  auto v = patch_memory_embed_config("independent",
                                     patch_of({{"embeddingModel", " nomic "}, {"embeddingDimensions", 16384}}));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(read_file(config()),
            "model = \"top\"\n[memory.embedding]\ndimensions = 16384\nmodel = \"nomic\"\n");
  Json j = to_json(*v);
  EXPECT_EQ(j["embeddingModel"], "nomic");
  // A configured model moves the CLI's mode to hybrid, while the application's own stays at
  // keyword.
  EXPECT_EQ(j["cliSearchMode"], "hybrid");
  EXPECT_EQ(j["appSearchMode"], "keyword");
  EXPECT_EQ(j["writable"], true);
  // Reads the file again, so the value must have reached the disk and not just the returned view.
  EXPECT_EQ(to_json(read_memory_embed_view("independent"))["embeddingDimensions"], 16384);
}

}  // namespace
}  // namespace morvet
