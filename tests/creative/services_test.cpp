// The creative services: the wallpaper library walk, speech and image generation over a scripted
// membership service, and the chat record of an exchange.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <mutex>

#include "account/membership.hpp"
#include "core/base64.hpp"
#include "creative/conjure.hpp"
#include "creative/media_exchange.hpp"
#include "creative/speech.hpp"
#include "creative/wallpaper_library.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// A membership service that answers every POST with the next scripted reply and every GET with `download`.
struct ScriptedService {
  struct Sent {
    std::string url;
    HttpHeaders headers;
    Json body;
  };
  // Consumed front to back, one reply for each POST. Once the list is empty, a POST fails with a
  // Transport failure, so a test scripts exactly as many replies as it expects calls.
  std::vector<HttpResponse> replies;
  // Handed out for every GET without being used up, so several downloads in one call would all get
  // the same body.
  HttpResponse download;
  std::vector<Sent> sent;
  std::vector<std::string> gets;
  // Held by get and post while they touch the script and the records. The tests read those records
  // without it, after the service call has returned.
  std::mutex mu;

  // Each fetcher keeps a raw pointer back to this object, so the service has to outlive them. All
  // fetchers made here share one script and one record of requests.
  HttpClientFactory factory() {
    return [this](const HttpClientOptions&) -> Result<std::unique_ptr<HttpFetcher>> {
      return std::unique_ptr<HttpFetcher>(std::make_unique<Fetcher>(this));
    };
  }
  struct Fetcher : HttpFetcher {
    explicit Fetcher(ScriptedService* s) : s_(s) {}
    FetchResult<HttpResponse> get(const std::string& url, const HttpHeaders&) override {
      std::lock_guard g(s_->mu);
      s_->gets.push_back(url);
      return s_->download;
    }
    // Goes through get, so a streamed download is also recorded in gets. That get never fails,
    // which is why its result is used unchecked. The lock is released before the handlers run, so
    // a handler may call the service again without a deadlock.
    FetchResult<void> stream(const std::string& url, const HttpHeaders& headers, const HeadHandler& on_head,
                             const ChunkHandler& on_chunk) override {
      auto r = get(url, headers);
      if (auto st = on_head(r->head); !st) return std::unexpected(FetchFailure{FetchFailure::Kind::Callback, st.error(), url});
      if (auto st = on_chunk(r->body); !st) return std::unexpected(FetchFailure{FetchFailure::Kind::Callback, st.error(), url});
      return {};
    }
    FetchResult<HttpResponse> post(const std::string& url, const HttpHeaders& headers, std::string_view body) override {
      std::lock_guard g(s_->mu);
      // Recorded before the script is looked at, so a refused request still shows up in sent. A
      // body that is not JSON would throw here.
      s_->sent.push_back({url, headers, Json::parse(body)});
      if (s_->replies.empty()) return std::unexpected(FetchFailure{FetchFailure::Kind::Transport, "refused", url});
      HttpResponse r = s_->replies.front();
      s_->replies.erase(s_->replies.begin());
      return r;
    }
    ScriptedService* s_;
  };
};

HttpResponse reply(long status, std::string body, std::string type = "application/json") {
  HttpResponse r;
  r.head.status = status;
  r.head.headers = {{"Content-Type", type}};
  r.body = std::move(body);
  return r;
}

class Creative : public HomeTest {
 protected:
  // Stores the session that a later call loads for itself. The token carries two spaces on each
  // side so that the Authorization check can show they are trimmed. The ASSERT ends only this
  // helper, not the test that called it.
  void sign_in() {
    MembershipSession s;
    s.sessionToken = "  tok  ";
    s.userId = "u1";
    s.apiBaseUrl = "https://api.example/api/membership/v1";
    s.client = "morvet-gui";
    s.loggedInAt = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(save_membership_session(s));
  }
  // The record also has to be put in the index, because the journal accepts only session ids it
  // knows.
  std::string add_session() {
    auto meta = create_session_record(std::nullopt, std::string("t"), false);
    EXPECT_TRUE(meta.has_value());
    EXPECT_TRUE(upsert_session_meta(*meta).has_value());
    return meta->id;
  }
  // The eight signature bytes are followed by 'x' up to the requested size. Tests give each image
  // its own size (64, 80, 100) so they can tell from the byte count which one they got. A size
  // under eight would cut the signature.
  static std::string png(size_t size = 64) {
    std::string b = "\x89PNG\r\n\x1a\n";
    b.resize(size, 'x');
    return b;
  }
  ScriptedService service_;
};

TEST_F(Creative, WallpaperLibraryNewestFirstWithinItsLimit) {
  ensure_wallpaper_dirs();
  const fs::path root = wallpapers_dir();
  for (const char* sub : {"x", "conjure", "library"}) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  EXPECT_TRUE(list_wallpaper_library(std::nullopt).empty());
  // The time is set after the write, since writing would move it to the present. It is in whole
  // seconds, while the library reports milliseconds.
  auto put = [&](const fs::path& p, time_t mtime) {
    write_file(p, "data");
    struct utimbuf t{mtime, mtime};
    ::utime(p.c_str(), &t);
  };
  put(root / "x/old.JPG", 1000);
  put(root / "conjure/day/new.webm", 3000);
  put(root / "loose.png", 2000);
  // This file and the next carry the newest times, so either one would head the list if it were
  // let in. For std::filesystem, ".png" is a name without an extension, not a picture.
  put(root / "library/notes.txt", 4000);
  put(root / "library/.png", 4000);
  fs::create_directory_symlink(root, root / "library/loop");
  auto all = list_wallpaper_library(std::nullopt);
  ASSERT_EQ(all.size(), 3u) << "a link back to the root is walked once";
  // Comparing the dumps checks field names and values together. Here "data" gives 4 bytes and an
  // mtime of 3000 s becomes 3000000 ms.
  EXPECT_EQ(to_json(all[0]).dump(),
            Json({{"path", (root / "conjure/day/new.webm").string()}, {"name", "new.webm"}, {"source", "conjure"},
                  {"kind", "video"}, {"bytes", 4}, {"modifiedMs", 3000000}})
                .dump());
  // The source is the first path component below the root, so a file lying directly in the root
  // gets its own name as source.
  EXPECT_EQ(all[1].source, "loose.png");
  EXPECT_EQ(all[2].source, "x");
  EXPECT_EQ(all[2].kind, "image");
  // A limit of 0 is raised to 1 rather than meaning nothing or everything.
  EXPECT_EQ(list_wallpaper_library(0).size(), 1u);
  // With the three earlier files this makes 213 candidates, enough to pass both the cap of 200 and
  // the default of 48.
  for (int i = 0; i < 210; ++i) put(root / "library" / ("f" + std::to_string(i) + ".gif"), 5000 + i);
  EXPECT_EQ(list_wallpaper_library(1000).size(), 200u);
  EXPECT_EQ(list_wallpaper_library(std::nullopt).size(), 48u);
}

TEST_F(Creative, SpeechWithoutSignInOrPrompt) {
  // Nobody is signed in, yet the error is "empty": the prompt is checked before the session. The
  // prompt is echoed untrimmed, and a user message id is made up even for a failure.
  Json r = synthesize_speech({" ", std::string("tts")}, service_.factory(), ChatJournalDoor{});
  EXPECT_EQ(r["errorCode"], "empty");
  EXPECT_EQ(r["message"], "empty prompt");
  EXPECT_EQ(r["prompt"], " ");
  EXPECT_TRUE(std::string(r["userMessageId"]).starts_with("u-audio-"));
  r = synthesize_speech({"hello"}, service_.factory(), ChatJournalDoor{});
  EXPECT_EQ(r["errorCode"], "auth_required");
  EXPECT_EQ(r["message"], "no membership session");
  // Both calls were turned down before any request went out.
  EXPECT_TRUE(service_.sent.empty());
}

TEST_F(Creative, SpeechSavesTheAudioAndRecordsTheExchange) {
  sign_in();
  const std::string id = add_session();
  std::string mp3 = "\xff\xfb";
  mp3.resize(40, 'm');
  service_.replies = {reply(200, Json{{"audio", "data:audio/mpeg;base64," + base64_encode(mp3)}}.dump())};
  // Prompt and kind are padded, and the kind is in capitals, to show that both are tidied before
  // the request. The "shown" text becomes the user row in place of the prompt, and "a1" becomes
  // the id of the assistant row.
  Json r = synthesize_speech(
      {" say it ", std::string(" TTS "), std::nullopt, id, std::string("shown"), std::nullopt, std::string("a1")},
      service_.factory(), ChatJournalDoor{});
  ASSERT_EQ(r["errorCode"], nullptr) << r.dump();
  EXPECT_EQ(r["mime"], "audio/mpeg");
  EXPECT_EQ(r["bytes"], 40);
  EXPECT_EQ(r["prompt"], "say it");
  EXPECT_EQ(r["model"], "morvet-tts");
  const std::string path = r["path"];
  EXPECT_TRUE(path.starts_with((home_.app_home() / "audio").string())) << path;
  EXPECT_TRUE(path.ends_with(".mp3"));
  EXPECT_EQ(read_file(path), mp3);
  ASSERT_EQ(service_.sent.size(), 1u);
  EXPECT_TRUE(service_.sent[0].url.ends_with("/api/membership/v1/audio/speech"));
  EXPECT_EQ(service_.sent[0].body["input"], "say it");
  EXPECT_EQ(service_.sent[0].body["model"], "morvet-tts");
  bool bearer = false;
  // The stored token was "  tok  ", so an exact match proves the trimming.
  for (const auto& [k, v] : service_.sent[0].headers) bearer = bearer || (k == "Authorization" && v == "Bearer tok");
  EXPECT_TRUE(bearer);
  auto rows = load_messages(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "shown");
  EXPECT_EQ(rows[1].id, "a1");
  // The alt text keeps the spaces of the raw prompt, whereas r["prompt"] and the request body hold
  // the trimmed one.
  EXPECT_EQ(rows[1].content, "![ say it ](" + path + ")\n\n`" + path + "`\n\n_Morvet TTS \u00b7 broadcast_");
  ASSERT_TRUE(rows[1].attachments);
  EXPECT_EQ((*rows[1].attachments)[0].name, fs::path(path).filename().string());

  // A plain text error body becomes the message, with the status added. This call names no kind,
  // and the request then asks for the music model.
  service_.replies = {reply(503, "down", "text/plain")};
  r = synthesize_speech({"x"}, service_.factory(), ChatJournalDoor{});
  EXPECT_EQ(r["message"], "down (HTTP 503 Service Unavailable)");
  EXPECT_EQ(service_.sent.back().body["model"], "morvet-music");
  // An audio content type lets the body itself be the sound instead of JSON. Four bytes fall under
  // the minimum size, while the 40 bytes above passed.
  service_.replies = {reply(200, "tiny", "audio/wav")};
  EXPECT_EQ(synthesize_speech({"x"}, service_.factory(), ChatJournalDoor{})["message"], "audio too small");
}

TEST_F(Creative, JournalOnlyForAKnownPlainSessionId) {
  const std::string id = add_session();
  // "/" has no file name and "/x/.." ends in "..", so both attachments fall back to "image.png". A
  // real name keeps its space.
  EXPECT_TRUE(append_media_exchange(ChatJournalDoor{}, id, "u", "a", "q", "r", {"/", "/x/..", "/p/my pic.png"}, false));
  auto rows = load_messages(id);
  ASSERT_EQ(rows.size(), 2u);
  // The paths hang on the assistant row only.
  EXPECT_FALSE(rows[0].attachments);
  std::vector<std::string> names;
  for (const auto& a : *rows[1].attachments) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"image.png", "image.png", "my pic.png"}));
  // The first and third build on a real id, so they show that the whole string has to match and
  // not just a part of it.
  for (const std::string& bad : std::vector<std::string>{"../" + id, "unknown", id + "/x", "", "."}) {
    EXPECT_FALSE(append_media_exchange(ChatJournalDoor{}, bad, "u", "a", "q", "r", {}, false)) << bad;
  }
  // A refused id must not leave a session folder behind.
  EXPECT_FALSE(fs::exists(home_.app_home() / "sessions" / "unknown"));
}

// A chat's writer still held by a slow disk past the caller's wait: the door reports the write as still being
// saved and runs it later in its place. The question and its answer are one write, so both land then, the
// answer beside its question, never the question alone.
TEST_F(Creative, AnExchangeWhoseWaitRanOutLandsWhole) {
  const std::string id = add_session();
  std::vector<ChatJournalDoor::Write> queued;
  // Stands in for a busy chat: it keeps a copy of the write and reports failure without running
  // it.
  const ChatJournalDoor held([&](const std::string&, const ChatJournalDoor::Write& write) -> Status {
    queued.push_back(write);
    return fail("a write of the chat's journal is still being saved after 30 s");
  });
  // False here means "not written yet", not "dropped": the write is still queued in the door.
  EXPECT_FALSE(append_media_exchange(held, id, "u", "a", "q", "r", {}, false));
  EXPECT_FALSE(append_ocr_exchange(held, id, "u2", "a2", "q2", "r2", {}, false));
  EXPECT_TRUE(load_messages(id).empty());
  // These run after the append calls have returned, so each write must own its ids and texts.
  // References to the callers' arguments would dangle by now.
  for (const auto& write : queued) EXPECT_TRUE(write());
  std::vector<std::string> rows;
  for (const auto& r : load_messages(id)) rows.push_back(r.role + ":" + r.content);
  EXPECT_EQ(rows, (std::vector<std::string>{"user:q", "assistant:r", "user:q2", "assistant:r2"}));
}

TEST_F(Creative, ConjureRecordsEveryImage) {
  sign_in();
  const std::string id = add_session();
  // One image in each accepted form: b64_json with a data URL prefix, b64Json with bare base64,
  // and a link that has to be fetched with a GET.
  const Json data = Json::array({Json{{"b64_json", "data:image/png;base64," + base64_encode(png())}},
                                 Json{{"b64Json", base64_encode(png(80))}}, Json{{"url", "https://cdn/x.png"}}});
  service_.replies = {reply(200, Json{{"data", data}}.dump())};
  service_.download = reply(200, png(100), "image/png");
  ConjureCall call;
  call.prompt = "a cat";
  // Above the limit on purpose: the request is expected to carry 4.
  call.n = 9;
  call.sessionId = id;
  Json r = conjure_generate(call, service_.factory(), ChatJournalDoor{});
  ASSERT_EQ(r["errorCode"], nullptr) << r.dump();
  ASSERT_EQ(r["extraPaths"].size(), 2u);
  // The main record describes the first image, the 64 byte one. The other two go to extraPaths.
  EXPECT_EQ(r["bytes"], 64);
  EXPECT_EQ(r["mime"], "image/png");
  EXPECT_EQ(service_.sent[0].body["n"], 4);
  EXPECT_EQ(service_.sent[0].body["size"], "1024x1024");
  EXPECT_TRUE(std::string(r["userMessageId"]).starts_with("u-conjure-"));
  auto rows = load_messages(id);
  ASSERT_EQ(rows.size(), 2u);
  const std::string text = rows[1].content;
  EXPECT_NE(text.find("![a cat 1]("), std::string::npos);
  EXPECT_NE(text.find("![a cat 3]("), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\n_Morvet Img_"));
  EXPECT_EQ(rows[1].attachments->size(), 3u);

  // A wallpaper asks for one 16:9 image and lands under wallpapers/conjure.
  service_.replies = {reply(200, Json{{"data", Json::array({Json{{"b64_json", base64_encode(png())}}})}}.dump())};
  // The call is reused with n still 9, so the single image in the request comes from the kind and
  // not from the caller.
  call.kind = "wallpaper";
  call.sessionId = std::nullopt;
  r = conjure_generate(call, service_.factory(), ChatJournalDoor{});
  EXPECT_EQ(service_.sent.back().body["n"], 1);
  EXPECT_EQ(service_.sent.back().body["aspect_ratio"], "16:9");
  // With a single image the field is null, not an empty array.
  EXPECT_EQ(r["extraPaths"], nullptr);
  EXPECT_TRUE(std::string(r["path"]).starts_with((home_.app_home() / "wallpapers/conjure").string()));
}

TEST_F(Creative, ConjureFailuresTravelInTheRecord) {
  sign_in();
  const std::string id = add_session();
  struct Case {
    HttpResponse reply;
    const char* code;
    // Null skips the exact comparison. The case that uses it has its message checked by prefix
    // after the loop.
    const char* message;
  };
  // 401 and 402 give their own code whatever the body holds, even an array. A code inside the
  // error object wins for the 400. A messageZh that is not a string is passed over for the general
  // text, and "!!" is not base64, so the image counts as missing. Keep "not json" last, because
  // the final check reads the row it leaves.
  const Case cases[] = {
      {reply(401, "{}"), "auth_required", "membership session rejected"},
      {reply(402, "[1]"), "quota_exceeded", "quota exceeded"},
      {reply(400, R"({"error":{"code":"official_models_only","message":"only ours"}})"), "official_models_only", "only ours"},
      {reply(500, R"({"message":"boom"})"), "conjure_failed", "boom (HTTP 500)"},
      {reply(200, R"({"ok":false,"messageZh":3})"), "conjure_failed", "image generation failed (HTTP 200)"},
      {reply(200, R"({"data":[{"b64_json":"!!"}]})"), "conjure_failed", "image payload missing b64_json and url"},
      {reply(200, "not json"), "conjure_failed", nullptr},
  };
  for (const auto& c : cases) {
    service_.replies = {c.reply};
    ConjureCall call;
    call.prompt = "p\nq";
    call.sessionId = id;
    // An id that is present but empty is kept as given; none is generated for it.
    call.userMessageId = "";
    // The fixed ids make all the exchanges write over one another, so seven failures still leave
    // two rows.
    call.assistantMessageId = "a-fixed";
    Json r = conjure_generate(call, service_.factory(), ChatJournalDoor{});
    EXPECT_EQ(r["errorCode"], c.code) << c.reply.body;
    if (c.message) {
      EXPECT_EQ(r["message"], c.message) << c.reply.body;
    }
    EXPECT_EQ(r["path"], nullptr);
    EXPECT_EQ(r["prompt"], "p\nq");
    EXPECT_EQ(r["userMessageId"], "");
  }
  auto rows = load_messages(id);
  ASSERT_EQ(rows.size(), 2u) << "each exchange replaced the same two rows";
  EXPECT_TRUE(rows.back().isError);
  EXPECT_TRUE(rows.back().content.starts_with("response body: ")) << rows.back().content;
  ConjureCall blank;
  blank.prompt = "  ";
  EXPECT_EQ(conjure_generate(blank, service_.factory(), ChatJournalDoor{})["errorCode"], "empty");
}

}  // namespace
}  // namespace morvet
