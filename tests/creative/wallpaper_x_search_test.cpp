// The X wallpaper search through the fake agent CLI, with its image checks against media hosts served
// from 127.0.0.1.
#include <gtest/gtest.h>

#include "core/text_util.hpp"
#include "creative/local_media_hosts.hpp"
#include "creative/wallpaper_x_search.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Runs the wallpaper search end to end: a fake CLI prints a canned answer, and the links in it are
// probed against a local server that picks its reply from words in the request path. The
// constructor writes auth.json, because a search without it stops at cli_missing. A test installs
// its answer with cli(), calls search(), and then inspects the result, the recorded command line
// or the requests the server saw. server_ is declared before hosts_, which is built from its base
// address.
class XWallpaperSearch : public HomeTest {
 protected:
  XWallpaperSearch() { write_file(home_.home() / ".morvet/auth.json", R"({"key":"k"})"); }
  static Json answer_with(const std::vector<std::string>& urls) {
    Json items = Json::array();
    for (const auto& u : urls) items.push_back({{"fullUrl", u}, {"username", "@ada"}});
    return {{"items", items}};
  }
  // The caller must hold the returned fake for as long as it searches, since destroying it puts
  // the environment back.
  std::unique_ptr<FakeAgent> cli(const Json& stdout_value) {
    return install_fake_cli({{"version", "zivo 0.3.0"}, {"cli", {{"-p*", {{"stdout", stdout_value}}}}}});
  }
  // Scans the record file line by line and returns the first run whose first argument is "-p",
  // which skips the version call. Lines that are not JSON are passed over, and a null result means
  // the prompt was never run.
  static Json run_record(const FakeAgent& f) {
    const std::string text = read_file(f.record_path());
    for (const auto line : text_lines(text)) {
      Json r = Json::parse(line, nullptr, false);
      if (!r.is_discarded() && r.contains("argv") && !r["argv"].empty() && std::string(r["argv"][0]) == "-p") return r;
    }
    return nullptr;
  }
  WallpaperItemsResult search(const std::string& q, std::optional<std::string> sort = std::nullopt) {
    return wallpaper_x_search(q, sort, hosts_.factory());
  }
  // Keeps requests to the local server direct even when the surrounding environment names a proxy.
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  // keep*: a 206 image of 2048 bytes; bin*: a 206 octet-stream; short*: 20 bytes; html*: a 200 page.
  FakeUpstream server_{[](const UpstreamRequest& r, const FakeUpstream::Send& send) {
    const std::string& t = r.target;
    std::string head = "HTTP/1.1 206 Partial\r\nContent-Type: image/jpeg\r\n";
    // 2048 bytes is exactly what the probe's range bytes=0-2047 asks for. Paths that match none of
    // the words below get this body as image/jpeg.
    std::string body(2048, 'i');
    if (t.find("/bin") != std::string::npos) head = "HTTP/1.1 206 Partial\r\nContent-Type: application/octet-stream\r\n";
    if (t.find("/short") != std::string::npos) body.resize(20);
    if (t.find("/html") != std::string::npos) head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    // The length is taken after the resize, so a short path announces 20 bytes and the reply stays
    // well formed.
    send(head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }};
  LocalMediaHosts hosts_{server_.base()};
};

TEST_F(XWallpaperSearch, ABlankQueryStartsNothing) {
  auto fake = cli(answer_with({"https://pbs.twimg.com/media/keep.jpg"}));
  EXPECT_EQ(to_json(search("  ")).dump(), R"({"items":[],"errorCode":"empty","message":"empty query"})");
  // The answer on offer holds a good link, so a null record shows that the blank query was refused
  // before the CLI was asked.
  EXPECT_TRUE(run_record(*fake).is_null());
}

TEST_F(XWallpaperSearch, KeepsOnlyImagesThatAnswerWithImageBytes) {
  // Two of the five links survive: short.jpg has only 20 bytes, html.jpg answers with a page, and
  // the ftp link is not a web link.
  auto fake = cli(answer_with({"https://pbs.twimg.com/media/keep.jpg:large", "https://pbs.twimg.com/media/short.jpg",
                               "https://pbs.twimg.com/media/html.jpg", "ftp://pbs.twimg.com/media/keep2.jpg",
                               "https://pbs.twimg.com/media/bin.jpg"}));
  auto r = search(" sunsets ", std::string("latest"));
  ASSERT_FALSE(r.errorCode) << to_json(r).dump();
  ASSERT_EQ(r.items.size(), 2u);
  // An existing size suffix is replaced, so ":large" becomes ":orig", while a link without one
  // gets "?name=orig" as in the second item.
  EXPECT_EQ(r.items[0].fullUrl, "https://pbs.twimg.com/media/keep.jpg:orig");
  EXPECT_EQ(r.items[0].username, "ada");
  EXPECT_EQ(r.items[0].source, "x");
  // An octet-stream type does not disqualify a link, unlike text/html.
  EXPECT_EQ(r.items[1].fullUrl, "https://pbs.twimg.com/media/bin.jpg?name=orig");
  bool ranged = false;
  for (const auto& q : server_.requests()) ranged = ranged || q.header("range") == "bytes=0-2047";
  EXPECT_TRUE(ranged);

  const Json record = run_record(*fake);
  const std::string prompt = record["argv"][1];
  // The query was passed as " sunsets ", so this also shows that it is trimmed before it goes into
  // the prompt.
  EXPECT_NE(prompt.find("User topic (raw): sunsets\n"), std::string::npos);
  EXPECT_NE(prompt.find("sort = Latest"), std::string::npos);
  EXPECT_EQ(record["argv"][4], "14");
  const HttpClientOptions probe = hosts_.options().back();
  // The first half guards the call, since invoking an empty std::function throws. The probe must
  // refuse a private address such as 10.0.0.1.
  EXPECT_TRUE(probe.address_allowed && !probe.address_allowed("10.0.0.1"));
  EXPECT_EQ(probe.total_timeout, std::chrono::seconds(20));
}

TEST_F(XWallpaperSearch, LinksInTheRawAnswerAndWhenEverythingIsDropped) {
  // No item has a web link: the second pass finds the link in the raw output.
  Json answer = answer_with({"pbs.twimg.com/media/keep.jpg"});
  // The note sits outside items, so only a scan of the whole output can reach it.
  answer["note"] = "also https://pbs.twimg.com/media/keep3.png";
  auto fake = cli(answer);
  auto r = search("q", std::string("LATEST"));
  ASSERT_EQ(r.items.size(), 1u) << to_json(r).dump();
  EXPECT_EQ(r.items[0].fullUrl, "https://pbs.twimg.com/media/keep3.png?name=orig");
  // The sort name is matched by case: "latest" gave Latest in the test above, but "LATEST" falls
  // back to Top.
  EXPECT_NE(std::string(run_record(*fake)["argv"][1]).find("sort = Top"), std::string::npos);

  fake.reset();  // one fake at a time: each one restores the variables it found
  fake = cli(answer_with({"https://pbs.twimg.com/media/short.jpg", "https://pbs.twimg.com/media/html.jpg"}));
  // Links were found but none passed its probe. This message differs from the one below, where
  // example.com yields no candidate link at all.
  EXPECT_EQ(to_json(search("q")).dump(), R"({"items":[],"errorCode":"empty","message":"no downloadable images"})");
  fake.reset();
  fake = cli(answer_with({"https://example.com/a.jpg"}));
  EXPECT_EQ(to_json(search("q")).dump(), R"({"items":[],"errorCode":"empty","message":"no images found"})");
  fake.reset();
  // The CLI prints a plain string here rather than an object with items, so the failure is one of
  // parsing and not of an empty result.
  fake = cli("nothing useful");
  EXPECT_EQ(search("q").message, "could not parse search JSON");
}

TEST_F(XWallpaperSearch, WithoutACliNothingRuns) {
  // Undoes what the constructor wrote. The result then carries an error code and no message key.
  fs::remove(home_.home() / ".morvet/auth.json");
  EXPECT_EQ(to_json(search("q")).dump(), R"({"items":[],"errorCode":"cli_missing"})");
}

}  // namespace
}  // namespace morvet
