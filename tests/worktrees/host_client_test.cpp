// The worktree host client against a loopback fake of the service: paths, credentials, replies, redirects.
#include <gtest/gtest.h>

#include <mutex>

#include "account/membership.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"
#include "worktrees/host_client.hpp"
#include "worktrees/host_origin_seam.hpp"

namespace morvet {
namespace {

using test::FakeUpstream;

// Backslashes and repeated, leading or trailing slashes are normalized away, while a "." segment
// is an error and not resolved. Names such as .gitignore are refused; "gitignore" and "x.git"
// pass, so the dot in front is what counts there. "/" becomes the empty path, which is valid at
// this level.
TEST(WorktreeHostRules, PathsAndQueryValues) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: "invalid_path"
  } cases[] = {{"\\src\\main.rs", "src/main.rs"}, {"/a//b/", "a/b"}, {"docs/.github/x", nullptr}, {"a/./b", nullptr},
               {".gitignore", nullptr},           {"gitignore", "gitignore"}, {"x.git", "x.git"}, {"/", ""}};
  for (const auto& c : cases) {
    auto r = normalize_host_path(c.in);
    if (c.out) {
      // value_or turns an unexpected error into "?", so the comparison fails with a readable text
      // and value() cannot throw.
      EXPECT_EQ(r.value_or("?"), c.out) << c.in;
    } else {
      EXPECT_EQ(r ? "" : r.error(), "invalid_path") << c.in;
    }
  }
  // The slash is encoded too, since the whole path travels as one query value. Other text is
  // encoded byte by byte as UTF-8, so é becomes %C3%A9, and the unreserved ~ stays.
  EXPECT_EQ(encode_query_value("a b/c.txt"), "a%20b%2Fc.txt");
  EXPECT_EQ(encode_query_value("\xC3\xA9~"), "%C3%A9~");
  // A body that is not JSON falls back to the status number; a JSON body with an error text
  // supplies the message.
  EXPECT_EQ(host_reply_error_text(502, "not json"), "http 502");
  EXPECT_EQ(host_reply_error_text(400, R"({"error":"bad"})"), "bad");
  // This test needs the built-in origin. The fixture below clears its override after each test, so
  // the order in which tests run does not matter.
  EXPECT_EQ(worktree_host_origin(), "https://morvet.ai");
}

// The loopback server answers every request with the current reply_, whatever its path; a test
// sets the reply, makes a call, and then inspects both the result and the recorded request. The
// client reaches the server because the constructor overrides its origin.
class WorktreeHostTest : public test::HomeTest {
 protected:
  WorktreeHostTest()
      : server_([this](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
          std::lock_guard lock(mu_);
          send(reply_);
        }) {
    set_worktree_host_origin_for_tests(server_.base());
  }
  // The destructor body runs before the members are destroyed, so the client's origin stops
  // pointing at the server before the server goes.
  ~WorktreeHostTest() override { set_worktree_host_origin_for_tests(std::nullopt); }
  void answer(int status, const std::string& body, const std::string& type = "application/json") {
    std::lock_guard lock(mu_);
    reply_ = FakeUpstream::response(status, type, body);
  }
  // Takes a complete HTTP response as text, for replies that need headers of their own, such as
  // the Location of a redirect.
  void answer_raw(const std::string& raw) {
    std::lock_guard lock(mu_);
    reply_ = raw;
  }
  // Signs in by writing the session file the client reads. The token is stored as given, padding
  // included, so trimming can be tested.
  void sign_in(const std::string& token) {
    MembershipSession s;
    s.sessionToken = token;
    test::write_file(membership_session_path(), membership_session_json(s).dump());
  }
  // The mutex and the reply are declared before server_, so they exist before its handler can run
  // and outlive it on destruction. Keep this order.
  std::mutex mu_;
  std::string reply_ = FakeUpstream::response(200, "application/json", "{}");
  FakeUpstream server_;
};

TEST_F(WorktreeHostTest, WritesAndMatchesNeedASession) {
  EXPECT_EQ(worktree_host_blob_put("a.txt", "x", std::nullopt).error(), kWorktreeHostSignIn);
  // A token of blanks counts as signed out, and the empty request list below shows that the
  // refusal happens before anything is sent.
  sign_in("   ");
  EXPECT_EQ(worktree_host_match(std::nullopt).error(), kWorktreeHostSignIn);
  EXPECT_TRUE(server_.requests().empty());
  sign_in(" tok-1 ");
  // A 401 from the service gives the same error as having no session, so callers have one case to
  // handle.
  answer(401, "{}");
  EXPECT_EQ(worktree_host_blob_put("a.txt", "x", std::nullopt).error(), kWorktreeHostSignIn);
}

TEST_F(WorktreeHostTest, BlobWriteSendsTheTrimmedTokenAndReadsTheReply) {
  sign_in(" tok-1 ");
  // The blank third argument counts as absent: the expected target carries the path and no other
  // parameter.
  auto ok = worktree_host_blob_put("\\a b\\c.txt", "hello", "   ");
  ASSERT_TRUE(ok) << ok.error();
  // The service answered "{}", so the path comes from the normalized request and ok from the
  // status.
  EXPECT_EQ(*ok, (Json{{"ok", true}, {"path", "a b/c.txt"}}));
  const auto req = server_.requests().back();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/api/worktree/blob?path=a%20b%2Fc.txt");
  EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(req.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(req.header("user-agent"), "MorvetGUI/0.1 (desktop; worktree-host)");
  EXPECT_EQ(req.body, "hello");

  // For a write, an HTTP failure is a result with ok false, not an error. The plain text body is
  // not passed on; the status is.
  answer(500, "oops", "text/plain");
  EXPECT_EQ(*worktree_host_blob_put("a", "x", std::nullopt), (Json{{"ok", false}, {"path", "a"}, {"error", "http 500"}}));
  // An error field that is present but empty is kept as "" and not replaced by "http 403"; ref and
  // the negative size are copied through unchanged.
  answer(403, R"({"error":"","ref":"r1","size":-3})");
  EXPECT_EQ(*worktree_host_blob_put("a", "x", std::nullopt),
            (Json{{"ok", false}, {"path", "a"}, {"ref", "r1"}, {"size", -3}, {"error", ""}}));
  EXPECT_EQ(worktree_host_blob_put(".git/config", "x", std::nullopt).error(), "invalid_path");
}

TEST_F(WorktreeHostTest, TheTokenNeverFollowsARedirect) {
  // This server would answer 200, so a client that followed the redirect would show up both as a
  // success and as a recorded request.
  FakeUpstream other([](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "application/json", "{}"));
  });
  sign_in("tok-2");
  // A 307 asks the client to repeat the same method and body at the new address, which would take
  // a write along with its credentials.
  answer_raw("HTTP/1.1 307 X\r\nLocation: " + other.base() + "/steal\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto put = worktree_host_blob_put("a", "x", std::nullopt);
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ((*put)["ok"], false);
  EXPECT_EQ((*put)["error"], "http 307");
  EXPECT_EQ(worktree_host_match(std::nullopt).error(), "http 307");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(WorktreeHostTest, BlobReads) {
  // The 404 becomes a result with a fixed error text, and size 8 is the length of the body
  // "missing!".
  answer(404, "missing!", "text/plain");
  auto missing = worktree_host_blob_get("acme/tool", "main", "src/x.rs");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, (Json{{"ok", false}, {"path", "src/x.rs"}, {"binary", false}, {"size", 8},
                            {"contentType", "text/plain"}, {"error", "file not found"}}));
  EXPECT_EQ(server_.requests().back().target, "/api/worktree/blob?repo=acme%2Ftool&ref=main&path=src%2Fx.rs");
  // Reads work without a session: nothing in this test signs in, and no credential is sent.
  EXPECT_FALSE(server_.requests().back().has_header("authorization"));

  // The content type is matched without regard to case. An image is flagged as binary and its
  // bytes are left out of the result.
  answer(200, "\x89PNG", "IMAGE/PNG");
  auto image = worktree_host_blob_get("r", "m", "i.png");
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)["binary"], true);
  EXPECT_FALSE(image->contains("text"));

  answer(200, R"({"text":"fn main(){}","size":11})");
  auto text = worktree_host_blob_get("r", "m", "a.rs");
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["text"], "fn main(){}");
  EXPECT_EQ((*text)["ok"], true);

  // A successful read of text must arrive as a JSON object holding the text; a bare plain body is
  // an error.
  answer(200, "plain words", "text/plain");
  EXPECT_FALSE(worktree_host_blob_get("r", "m", "a.rs"));
  EXPECT_EQ(worktree_host_blob_get("r", "m", "/").error(), "invalid_path");
}

TEST_F(WorktreeHostTest, TreeListing) {
  // The listing is cleaned entry by entry: the padded name is trimmed, the blank name and the bare
  // string are dropped, and a missing kind becomes "file". The body's own ok of false is overruled
  // by the 200 status.
  answer(200, R"({"ref":"abc","ok":false,"files":[{"name":"  src  ","kind":"dir"},{"name":"  "},"bare",{"name":"a.txt"}]})");
  auto tree = worktree_host_tree("r", "main", std::nullopt);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(*tree, (Json{{"ok", true}, {"ref", "abc"},
                         {"files", Json::array({{{"name", "src"}, {"kind", "dir"}}, {{"name", "a.txt"}, {"kind", "file"}}})}}));
  EXPECT_EQ(server_.requests().back().target, "/api/worktree/tree?repo=r&ref=main&path=");
  answer(500, R"({"error":"down"})");
  EXPECT_EQ(*worktree_host_tree("r", "main", "src"), (Json{{"ok", false}, {"files", Json::array()}, {"error", "down"}}));
}

TEST_F(WorktreeHostTest, Match) {
  sign_in("tok-3");
  // An empty body with status 200 is read as an object without fields, so each field of the result
  // takes its default.
  answer(200, "");
  auto m = worktree_host_match("   ");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, (Json{{"ok", true}, {"matched", false}, {"repo", ""}, {"branch", ""}, {"created", false}, {"exists", false}}));
  const auto req = server_.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/worktree/match");
  EXPECT_EQ(req.header("accept"), "application/json");
  // 1e3 parses as a floating-point number and is dropped, while the integer 10 is kept: byte
  // counts are taken over when they are integers.
  answer(200, R"({"matched":true,"repo":" acme/tool ","bytes":10,"quotaBytes":1e3})");
  auto m2 = worktree_host_match(" acme/tool ");
  ASSERT_TRUE(m2);
  EXPECT_EQ((*m2)["repo"], "acme/tool");
  EXPECT_EQ((*m2)["bytes"], 10);
  EXPECT_FALSE(m2->contains("quotaBytes"));
  EXPECT_EQ(server_.requests().back().target, "/api/worktree/match?repo=acme%2Ftool");
  // Match differs from the blob and tree calls here: an HTTP failure is the error of the call,
  // with the service's text trimmed when there is one.
  answer(429, "{}");
  EXPECT_EQ(worktree_host_match(std::nullopt).error(), "http 429");
  answer(400, R"({"error":" quota "})");
  EXPECT_EQ(worktree_host_match(std::nullopt).error(), "quota");
}

}  // namespace
}  // namespace morvet
