// The official tools' one table, read by both of its readers: the auxiliary MCP server script, driven
// over its pipes, builds the same prompt and turn limit (or refuses with the same text) as the
// workbench's own jobs for every case.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>

#include "account/official_tools.hpp"
#include "core/process.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::write_file;

// The lines the child writes until `count` came or the time is up.
std::vector<Json> read_replies(Child& child, size_t count, std::chrono::milliseconds limit) {
  // One read can bring more lines than asked for, so the result may hold more than `count`
  // replies, and fewer when time runs out or the output ends. The caller has to compare the size
  // itself.
  std::vector<Json> out;
  std::string buf;
  // The deadline is fixed once on entry, so a child that trickles its output cannot stretch the
  // wait: each poll below gets just the time that is left.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{child.stdout_fd(), POLLIN, 0};
    // A timeout gives 0 and an interrupted call gives -1. Both go back to the deadline check, so a
    // signal does not cut the wait short.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[65536];
    const ssize_t n = ::read(child.stdout_fd(), tmp, sizeof tmp);
    // Zero is the end of the child's output and a negative count is a failed read; the replies
    // parsed so far are still returned.
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    // A read may end in the middle of a line. Whole lines are cut off the front together with
    // their line feed, and the unfinished rest stays in `buf` until the next read completes it.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
      out.push_back(Json::parse(buf.substr(0, nl)));
  }
  return out;
}

TEST(OfficialToolsTable, TheScriptBuildsTheWorkbenchsJobs) {
#ifndef MORVET_NODE_PROGRAM
  GTEST_SKIP() << "node was not found when the build was configured";
#else
  test::TempDir dir;
  const fs::path image = dir.path() / "shot.png";
  // The file exists but is not a real image. The last case names none.png, which is not written,
  // so vision_describe gets both a present and an absent path.
  write_file(image, "png");
  // The CLI prints its turn limit and its prompt, which the server returns as the tool's text.
  const fs::path cli = dir.path() / "zivo";
  // The stub depends on the order of the CLI's arguments: the third has to be the prompt and the
  // eighth the turn limit. It puts one line feed between them and none at the end, which is the
  // form the comparison at the end of the test builds.
  write_file(cli, "#!/bin/sh\nprintf '%s\\n%s' \"$8\" \"$3\"\n");
  // The server starts this file as a program, so it needs the execute bit that a plain write does
  // not set.
  fs::permissions(cli, fs::perms::owner_all);
  fs::create_directory(dir.path() / "home");

  // No expected results are listed: the workbench's own builder supplies them below. The arguments
  // vary in spelling (query and q, aspectRatio and aspect_ratio), in padding, including the wide
  // space U+3000 and the no-break space U+00A0, and in what is left out, since two readers of one
  // table could differ there.
  const std::vector<std::pair<std::string, Json> > cases = {
      {"x_keyword_search", {{"query", " rust "}, {"limit", 40}, {"min_faves", 0}}},
      {"x_keyword_search", {{"q", "a"}, {"minFaves", 10}}},
      {"x_keyword_search", {{"query", "a"}}},
      {"x_semantic_search", {{"query", "b"}, {"limit", 0}}},
      {"x_user_search", {{"q", "c"}, {"count", 50}}},
      {"x_user_search", {{"query", "c"}}},
      {"x_thread_fetch", {{"post_id", " 123 "}}},
      {"x_thread_fetch", {{"url", "https://x.com/a/status/1"}}},
      {"web_search", {{"query", " \u3000what\u00a0"}}},
      {"vision_describe", {{"paths", {image.string()}}}},
      {"vision_describe", {{"path", image.string()}, {"question", " why? "}}},
      {"image_gen", {{"prompt", " cat "}, {"aspectRatio", " 9:16 "}}},
      {"image_gen", {{"q", "dog"}}},
      {"image_edit", {{"prompt", "p"}, {"images", Json::array()}, {"path", " /tmp/a.png "}}},
      {"image_edit", {{"prompt", "p"}, {"images", {"/a.png", " /b.png"}}, {"aspect_ratio", "4:3"}}},
      {"image_to_video", {{"image", " /i.png "}, {"duration", 10}, {"resolutionName", "720p"}, {"query", "pan"}}},
      {"image_to_video", {{"path", "/i.png"}, {"duration", 7}}},
      {"reference_to_video", {{"prompt", "p"}, {"images", {"/a.png", "/b.png"}}, {"duration", 10}}},
      {"reference_to_video", {{"prompt", "p"}, {"images", {"/a.png"}}}},
      {"web_search", {{"query", "  "}}},
      {"image_to_video", {{"image", " "}}},
      {"vision_describe", {{"paths", {(dir.path() / "none.png").string()}}}},
  };

  Command cmd(MORVET_NODE_PROGRAM, {std::string(MORVET_TEST_SOURCE_DIR) + "/scripts/official-aux-mcp.mjs"});
  // Both home variables point into the temporary folder, which keeps the run apart from the home
  // of whoever starts the tests.
  cmd.set_env("OFFICIAL_AUX_HOME", (dir.path() / "home").string());
  cmd.set_env("MORVET_HOME", (dir.path() / "home").string());
  cmd.set_env("OFFICIAL_AUX_MODEL", "morvet-2.1");
  cmd.set_env("OFFICIAL_AUX_CLI", cli.string());
  cmd.stdin_mode = Stdio::Pipe;
  // Nothing here reads the child's stderr. A pipe for it could fill up and block the server.
  cmd.stderr_mode = Stdio::Null;
  auto child = spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  std::string requests;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The id is the case's index, so a reply finds its case again whatever order the replies come
    // in.
    const Json call = {{"jsonrpc", "2.0"},
                       {"id", i},
                       {"method", "tools/call"},
                       {"params", {{"name", cases[i].first}, {"arguments", cases[i].second}}}};
    requests += call.dump() + "\n";
  }
  ASSERT_TRUE(child->write_stdin(requests));
  std::vector<Json> replies = read_replies(*child, cases.size(), std::chrono::seconds(60));
  // The end of its input is what tells the server to stop, so this has to come before the wait for
  // its exit.
  child->close_stdin();
  auto ended = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended && *ended) << "the server did not end when its input closed";
  EXPECT_TRUE((*ended)->success());
  ASSERT_EQ(replies.size(), cases.size());

  for (const auto& r : replies) {
    const auto& [tool, args] = cases[r["id"].get<size_t>()];
    const std::string text = r["result"]["content"][0]["text"];
    const auto job = build_official_tool_job(tool, args);
    // Where the builder refuses, the server must refuse too: an error result whose text is the
    // builder's own error.
    if (!job) {
      EXPECT_EQ(r["result"].value("isError", false), true) << tool << " " << args.dump();
      EXPECT_EQ(text, job.error()) << tool << " " << args.dump();
      continue;
    }
    // A success has to leave isError out altogether; a false value would fail here too.
    EXPECT_FALSE(r["result"].contains("isError")) << tool << " " << args.dump() << ": " << text;
    EXPECT_EQ(text, std::to_string(job->turns) + "\n" + job->prompt) << tool << " " << args.dump();
  }
#endif
}

}  // namespace
}  // namespace morvet
