// The relay's event-stream cleaning: drop rules, block form and the stream adapter.
#include <gtest/gtest.h>

#include "providers/sse_clean.hpp"

namespace morvet {
namespace {

// Judges one data value at a time. The table keeps what is not a JSON object, such as [DONE],
// plain text or an array, and also the empty object. Among objects a non-null id can rescue an
// otherwise dropped one: empty choices go, but with id "x" they stay. It does not rescue the
// x-opencode-type row.
TEST(SseKeep, Rules) {
  struct Case {
    const char* value;
    bool keep;
  } cases[] = {
      {"", true},
      {"  [DONE] ", true},
      {"not json", true},
      {"[1,2]", true},
      {"{}", true},
      {R"({"x-opencode-type":"a","id":"1"})", false},
      {R"({"type":"ping"})", false},
      {R"({"object":"chat.completion.chunk","id":"c1"})", true},
      {R"({"object":"chat.completion.chunk","id":null})", false},
      {R"({"object":"chat.completion.chunk"})", false},
      {R"({"choices":[]})", false},
      {R"({"choices":[],"id":"x"})", true},
      {R"({"cost":0.1})", false},
      {R"({"normalizedUsage":{}})", false},
      {R"({"normalizedUsage":{},"id":"x"})", true},
      {R"({"type":"response.output_text.delta"})", false},
      {R"({"type":"response.output_text.delta","sequence_number":3})", true},
      {R"({"type":"response.ping"})", false},
      {R"({"type":"response.completed"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_sse_keep_event(c.value), c.keep) << c.value;
}

// A kept block comes out in one form: LF line ends, other fields ahead of data, one space after
// the colon and a closing blank line. Leading spaces of a value go while trailing ones stay. The
// keep rule works per data line, so a dropped cost line leaves its neighbour "ok" in place, but a
// block whose data is all dropped vanishes with its event line.
TEST(SseBlock, Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"data: [DONE]\n\n", "data: [DONE]\n\n"},
      {"data:x\n\n", "data: x\n\n"},
      {"data:    x \n\n", "data: x \n\n"},
      {"event: e\ndata: {\"a\":1}\n\n", "event: e\ndata: {\"a\":1}\n\n"},
      {"data: 1\nid: 7\n\n", "id: 7\ndata: 1\n\n"},
      {"event: ping\ndata: {\"type\":\"ping\"}\n\n", ""},
      {": keep-alive\n\n", ": keep-alive\n\n"},
      {"data: {\"cost\":1}\r\ndata: ok\r\n\r\n", "data: ok\n\n"},
      {"event: e\rdata: 1\r\r", "event: e\ndata: 1\n\n"},
      {"data: {\"cost\":1}\n\n", ""},
      {"\n\n", ""},
      {"data: tail", "data: tail\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_clean_sse_block(c.in), c.out) << c.in;
}

// Feeds the chunks in order and returns what the stream handed on, one string per callback, so
// tests can check where events were cut as well as their text. The flag chooses how the stream
// ends: finish flushes an unfinished tail, abandon discards it.
std::vector<std::string> run_stream(const std::vector<std::string>& chunks, bool finish = true) {
  std::vector<std::string> out;
  RelaySseStream s([&](std::string_view c) {
    out.emplace_back(c);
    return true;
  });
  for (const auto& c : chunks) s.feed(c);
  if (finish) s.finish();
  else s.abandon();
  return out;
}

TEST(SseStream, SplitCharacterIsRejoinedAndInvalidBytesReplaced) {
  // "é" = C3 A9, split across chunks; FF is never valid.
  auto out = run_stream({"data: caf\xC3", "\xA9 \xFF!\n", "\n"});
  // The line end and the blank line also came in separate chunks, yet one event results. EF BF BD
  // is U+FFFD in UTF-8, standing in for the FF byte.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "data: caf\xC3\xA9 \xEF\xBF\xBD!\n\n");
}

TEST(SseStream, EventsLeaveAsSoonAsTheyAreComplete) {
  std::vector<std::string> out;
  RelaySseStream s([&](std::string_view c) {
    out.emplace_back(c);
    return true;
  });
  s.feed("data: 1\n");
  EXPECT_TRUE(out.empty());
  // The leading LF completes the blank line that event 1 was waiting for. The ping is dropped
  // without a callback, and "data: 2" has no line end yet, so it stays held until finish.
  s.feed("\ndata: {\"type\":\"ping\"}\n\ndata: 2");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "data: 1\n\n");
  s.finish();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "data: 2\n\n");
}

// Expects text with LF line ends only, since a CR already in it would be copied through unchanged.
std::string with_line_ends(std::string text, const std::string& eol) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += eol;
    else out.push_back(c);
  }
  return out;
}

TEST(SseStream, EveryLineEndFormCutsTheSameEventsWhereverTheChunksSplit) {
  const std::string lf =
      "event: delta\ndata: {\"id\":\"a\"}\n\n: keep-alive\n\ndata: {\"cost\":1}\n\ndata: {\"id\":\"b\"}\n\n"
      "data: [DONE]\n\n";
  const std::vector<std::string> expected = {"event: delta\ndata: {\"id\":\"a\"}\n\n", ": keep-alive\n\n",
                                             "data: {\"id\":\"b\"}\n\n", "data: [DONE]\n\n"};
  for (const char* eol : {"\n", "\r\n", "\r"}) {
    std::string text = with_line_ends(lf, eol);
    // For a one-character line end, eol[1] is the terminating NUL, so the label prints 0 for it.
    EXPECT_EQ(run_stream({text}), expected) << "whole, eol " << int(eol[0]) << int(eol[1]);
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    // Single-byte chunks put a chunk border inside each CRLF pair, so a CR and its LF must still
    // count as one line end.
    EXPECT_EQ(run_stream(bytes), expected) << "byte by byte, eol " << int(eol[0]) << int(eol[1]);
  }
  // Mixed forms in one stream, a CRLF split between two chunks among them.
  EXPECT_EQ(run_stream({"data: 1\r", "\n\r", "\ndata: 2\r\rdata: 3\n\n"}),
            (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}));
}

TEST(SseStream, AnEventEndedByALoneCrLeavesAtOnce) {
  std::vector<std::string> out;
  RelaySseStream s([&](std::string_view c) {
    out.emplace_back(c);
    return true;
  });
  // The second CR already closes the blank line, so the event must not wait to learn whether an LF
  // follows.
  s.feed("data: 1\r\r");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "data: 1\n\n");
  s.feed("\ndata: 2\r\n\r\n");  // the LF finishes the CRLF above, no empty event
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "data: 2\n\n");
}

TEST(SseStream, AbandonedStreamDropsTheIncompleteTail) {
  auto out = run_stream({"data: 1\n\ndata: {\"partial\":"}, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "data: 1\n\n");
}

TEST(SseStream, IncompleteCharacterAtTheEndBecomesReplacement) {
  // E2 82 begins a three-byte character. The two bytes together yield one replacement character,
  // not two.
  auto out = run_stream({"data: x\xE2\x82"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "data: x\xEF\xBF\xBD\n\n");
}

}  // namespace
}  // namespace morvet
