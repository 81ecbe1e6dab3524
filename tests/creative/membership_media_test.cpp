// The membership media features over a fake membership service on 127.0.0.1 and the real HTTP client:
// refusal mapping, the plain-http rule, speech downloads and files, and text extraction from images.
#include <gtest/gtest.h>

#include <regex>

#include "account/fake_membership.hpp"
#include "account/membership.hpp"
#include "agent_env/proxy.hpp"
#include "core/base64.hpp"
#include "creative/media_exchange.hpp"
#include "creative/ocr.hpp"
#include "creative/speech.hpp"
#include "stores/message_journal.hpp"
#include "stores/path_scope.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Each test has its own home and service. The members are built before the constructor body runs,
// so the base address can already go into the saved session.
class MembershipMedia : public HomeTest {
 protected:
  MembershipMedia() {
    MembershipSession s;
    s.sessionToken = "tok";
    s.userId = "u1";
    s.apiBaseUrl = service_.base() + "/api/membership/v1";
    s.client = "morvet-gui";
    s.loggedInAt = "2026-01-01T00:00:00+00:00";
    EXPECT_TRUE(save_membership_session(s));
    // The allowed folders are worked out again after the home is set up, so that pictures below
    // this home are accepted.
    refresh_path_scope_roots();
  }
  std::string add_session() {
    auto meta = create_session_record(std::nullopt, std::string("t"), false);
    EXPECT_TRUE(meta && upsert_session_meta(*meta));
    return meta->id;
  }
  fs::path image(const std::string& name, std::string bytes) {
    // Pictures go under the app's attachments, a place the path check allows. One stored elsewhere
    // would be refused before its bytes matter.
    const fs::path p = home_.app_home() / "attachments" / "pics" / name;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }
  static std::string png(size_t size = 64) {
    // Only the eight signature bytes are real PNG data; the rest is filler. A size below 8 would
    // cut the signature and change the type that is detected.
    std::string b = "\x89PNG\r\n\x1a\n";
    b.resize(size, 'x');
    return b;
  }
  void answer_ocr(std::vector<MembershipReply> replies) { service_.route("/api/membership/v1/chat/completions", replies); }
  Json ocr(std::vector<std::string> paths, std::optional<std::string> session = std::nullopt) {
    OcrRequest r;
    r.imagePaths = std::move(paths);
    r.sessionId = std::move(session);
    return family_ocr_extract(r, curl_client_factory(), ChatJournalDoor{});
  }
  // Keeps a proxy set in the environment from catching the loopback requests. It stands before the
  // service, so it is set first and removed last.
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  FakeMembership service_;
};

TEST(MembershipRefusals, MappedByStatusAndCode) {
  // An absent code means that the refusal is not mapped and the function returns nothing.
  struct Case {
    long status;
    const char* body;
    std::optional<std::string> code, message;
  };
  // Status 400 counts only with the one known code, at the top level or inside "error", and the
  // same code under 500 is ignored. 401, 402 and 429 map by status alone, even if the body is no
  // object. A message that is not a string is passed over for the next one, or for the default
  // text.
  const Case cases[] = {
      {400, R"({"code":"official_models_only"})", "official_models_only", "official models only"},
      {400, R"({"error":{"code":"official_models_only","message":"ours only"}})", "official_models_only", "ours only"},
      {400, R"({"code":"other"})", std::nullopt, std::nullopt},
      {401, R"({"messageZh":3,"message":"sign in again"})", "auth_required", "sign in again"},
      {402, R"("not an object")", "quota_exceeded", "quota exceeded"},
      {429, R"([1,2])", "rate_limited", "rate limited"},
      {403, R"({"message":"no"})", std::nullopt, std::nullopt},
      {500, R"({"code":"official_models_only"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = map_membership_error(c.status, Json::parse(c.body));
    EXPECT_EQ(f.has_value(), c.code.has_value()) << c.status << c.body;
    if (f) {
      EXPECT_EQ(f->code, *c.code);
      EXPECT_EQ(f->message, c.message);
    }
  }
}

TEST_F(MembershipMedia, PlainHttpOnlyToALoopbackBase) {
  // The variable takes precedence over the address in the saved session, which would be accepted.
  // The host is not loopback and the scheme is plain http, so the token must not leave the
  // machine.
  ScopedEnv base("MORVET_MEMBERSHIP_API_BASE", "http://example.com");
  auto r = post_membership_media(curl_client_factory(), {}, "/audio/speech", "tok", "application/json", Json::object(),
                                 "audio_failed");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message->starts_with("network: refusing to send credentials")) << *r.error().message;
  // Nor may the call fall back to the saved address after the refusal.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(MembershipMedia, SpeechDownloadsOnlyASuccessfulClip) {
  const std::string id = add_session();
  std::string wav = "RIFF....WAVEfmt ";
  wav.resize(48, 'w');
  service_.route("/api/membership/v1/audio/speech", {{200, Json{{"url", service_.base() + "/clip"}}.dump()}});
  // The replies are served in order, first the error page and then the clip. The page is long
  // enough to pass the size check, so only the status can reject it.
  service_.route("/clip", {{404, "<html>no such clip, padded well past thirty-two bytes</html>", "text/html"},
                           {200, wav, "audio/wav"}});
  SpeechRequest req{"hello there", std::string("tts"), std::string("Nobody")};
  req.sessionId = id;
  Json r = synthesize_speech(req, curl_client_factory(), ChatJournalDoor{});
  EXPECT_EQ(r["errorCode"], "audio_failed");
  EXPECT_EQ(r["message"], "download HTTP 404");
  EXPECT_FALSE(fs::exists(home_.app_home() / "audio")) << "nothing was saved";
  const Json sent = Json::parse(service_.requests_to("/api/membership/v1/audio/speech").at(0).body);
  EXPECT_EQ(sent["voice"], "morvet-anchor") << "a name that is no preset selects the default";

  // The same request again: the speech route repeats its answer, and the clip route has moved on
  // to the good file.
  r = synthesize_speech(req, curl_client_factory(), ChatJournalDoor{});
  ASSERT_EQ(r["errorCode"], nullptr) << r.dump();
  const std::string path = r["path"];
  // A folder per day, then the time, some hex digits and a number, which keep clips made within
  // one second apart.
  EXPECT_TRUE(std::regex_match(path, std::regex(".*/audio/\\d{4}-\\d{2}-\\d{2}/\\d{6}-[0-9a-f]{1,8}-\\d+\\.wav"))) << path;
  EXPECT_EQ(read_file(path), wav);
  EXPECT_EQ(r["mime"], "audio/wav");
  auto rows = load_messages(id);
  // Two calls with two rows each, a request and its answer. Row 1 is the failed answer and row 3
  // the good one; shared ids would have merged them.
  ASSERT_EQ(rows.size(), 4u) << "each exchange has ids of its own";
  EXPECT_TRUE(rows[3].content.ends_with("_Morvet TTS \u00b7 broadcast_"));
  EXPECT_TRUE(rows[1].isError);

  // The service may also send the audio itself instead of a link to it. These 31 bytes fall below
  // the smallest size accepted.
  service_.route("/api/membership/v1/audio/speech", {{200, std::string(31, 'a'), "audio/mpeg"}});
  EXPECT_EQ(synthesize_speech({"x", std::string("tts")}, curl_client_factory(), ChatJournalDoor{})["message"],
            "audio too small");
}

TEST(SpeechAudio, TypedByItsBytes) {
  EXPECT_TRUE(is_mp3_audio("ID3\x04rest"));
  // Without an ID3 tag, an MP3 frame starts with eleven set bits: 0xff and then a byte whose top
  // three bits are set. 0xfb has them and 0x1b, tested below, does not.
  EXPECT_TRUE(is_mp3_audio("\xff\xfb\x90"));
  EXPECT_FALSE(is_mp3_audio("RIFF\x24\0\0\0WAVE"));
  EXPECT_FALSE(is_mp3_audio("\xff\x1b"));
}

TEST_F(MembershipMedia, OcrChecksImagesBeforeAnything) {
  const auto a = image("a.png", png());
  EXPECT_EQ(ocr({})["errorCode"], "empty");
  const std::string id = add_session();
  // Five times the same picture is still five, because repeats are not merged before counting. The
  // refusal also names the model and is written to the session.
  Json r = ocr({a, a, a, a, a}, id);
  EXPECT_EQ(r["errorCode"], "too_many");
  EXPECT_EQ(r["model"], "morvet-ocr");
  EXPECT_EQ(r["text"], nullptr);
  auto rows = load_messages(id);
  ASSERT_EQ(rows.size(), 2u);
  // There was no prompt, so the command itself stands in for the user's text.
  EXPECT_EQ(rows[0].content, "/ocr");
  EXPECT_EQ(rows[0].attachments->size(), 5u);
  EXPECT_EQ(rows[1].marker, "ocr");
  EXPECT_TRUE(rows[1].isError);

  // One byte over the limit. The next test sends a file of exactly the limit, which passes.
  std::string big = png(kOcrMaxImageBytes + 1);
  EXPECT_EQ(ocr({image("big.png", big)})["errorCode"], "too_large");
  // The type comes from the bytes and not from the name, and two bytes are too few to tell.
  EXPECT_EQ(ocr({image("tiny.png", "\xff\xd8")})["errorCode"], "bad_mime");
  // The path exists but is a folder, and it is reported like a file that is not there.
  EXPECT_EQ(ocr({(home_.app_home() / "attachments" / "pics").string()})["message"], "missing image: " + (home_.app_home() / "attachments" / "pics").string());
  EXPECT_TRUE(service_.requests().empty());

  // A picture outside every allowed root is refused and opens nothing for serving (the test's own
  // temporary folders count as the app's, so the temporary folder is moved first).
  TempDir outside;
  write_file(outside.path() / "o.png", png());
  TempDir other_tmp;
  ScopedEnv tmpdir("TMPDIR", other_tmp.path().string());
  refresh_path_scope_roots();
  // Taken after the refresh, so that any later difference can come only from the call under test.
  const auto roots_before = allowed_path_roots();
  // The first picture is allowed and the second is not. One refused path fails the whole request,
  // so no partial result comes back.
  r = ocr({a.string(), (outside.path() / "o.png").string()});
  EXPECT_EQ(r["errorCode"], "ocr_failed");
  EXPECT_TRUE(std::string(r["message"]).starts_with("path not allowed")) << r.dump();
  EXPECT_EQ(allowed_path_roots(), roots_before);
}

TEST_F(MembershipMedia, OcrSendsTheImagesAndReadsTheText) {
  std::string jpeg = "\xff\xd8\xff";
  jpeg.resize(kOcrMaxImageBytes, 'j');
  // JPEG bytes under a .png name: the request must declare image/jpeg. The three leading bytes ff
  // d8 ff encode to "/9j/" in base64, which is what the check on the data URL looks for.
  const auto disguised = image("photo.png", jpeg);
  // The text may come in parts. Those whose text is not a string are skipped, the rest are joined,
  // and the ends are trimmed: " 你好" and "!\n" give "你好!".
  answer_ocr({{200, R"({"choices":[{"message":{"content":[{"type":"text","text":" 你好"},{"text":3},{"text":"!\n"}]}}]})"}});
  const std::string id = add_session();
  OcrRequest req;
  req.prompt = "  read it ";
  req.imagePaths = {disguised.string()};
  req.sessionId = id;
  Json r = family_ocr_extract(req, curl_client_factory(), ChatJournalDoor{});
  ASSERT_EQ(r["errorCode"], nullptr) << r.dump();
  EXPECT_EQ(r["text"], "你好!");
  // Characters are counted, not bytes; the same text takes 7 bytes in UTF-8.
  EXPECT_EQ(r["chars"], 3);
  const Json body = Json::parse(service_.requests_to("/api/membership/v1/chat/completions").at(0).body);
  const Json& content = body["messages"][0]["content"];
  EXPECT_EQ(content[0]["text"], "read it");
  EXPECT_TRUE(std::string(content[1]["image_url"]["url"]).starts_with("data:image/jpeg;base64,/9j/"));
  auto rows = load_messages(id);
  ASSERT_EQ(rows.size(), 2u);
  // The session keeps the prompt as it was typed, while the request carried it trimmed.
  EXPECT_EQ(rows[0].content, "  read it ");
  EXPECT_EQ(rows[0].attachments->at(0).name, "photo.png");
  EXPECT_EQ(rows[1].content, "```text\n你好!\n```\n\n_morvet-ocr_");
  EXPECT_FALSE(rows[1].attachments);
  EXPECT_EQ(rows[1].marker, "ocr");
  // The image read stays servable, the file alone: a read never opens its folder.
  const auto roots = allowed_path_roots();
  // Both sides are compared as canonical paths, since a temporary folder can be reached through a
  // symbolic link and would then differ in spelling.
  EXPECT_EQ(std::find(roots.begin(), roots.end(), fs::canonical(disguised.parent_path())), roots.end());
  const auto files = allowed_path_files();
  EXPECT_NE(std::find(files.begin(), files.end(), fs::canonical(disguised)), files.end());
}

TEST_F(MembershipMedia, OcrAnswersThatFail) {
  const auto a = image("a.gif", "GIF89a-----");
  struct Case {
    MembershipReply reply;
    const char* code;
    std::string message;
  };
  // A body that is not JSON fails before its status is mapped, so the 429 page is not reported as
  // a rate limit. A 200 can fail too: through "ok": false, a missing or blank text, or content of
  // the wrong type. With no usable message, the text is built from the status.
  const Case cases[] = {
      {{429, "<html>slow down</html>", "text/html"}, "ocr_failed", "response body: "},
      {{429, R"({"message":"later"})"}, "rate_limited", "later"},
      {{402, R"({})"}, "quota_exceeded", "quota exceeded"},
      {{200, R"({"ok":false,"message":"nope"})"}, "ocr_failed", "nope (HTTP 200 OK)"},
      {{200, R"({"message":"no text here"})"}, "ocr_failed", "no text here"},
      {{200, R"({"choices":[{"message":{"content":"  \n"}}]})"}, "ocr_failed", "empty OCR text"},
      {{200, R"({"choices":[{"message":{"content":5}}]})"}, "ocr_failed", "OCR content is not text"},
      {{503, R"({"error":1})"}, "ocr_failed", "OCR failed (HTTP 503 Service Unavailable)"},
  };
  for (const auto& c : cases) {
    answer_ocr({c.reply});
    Json r = ocr({a.string()});
    EXPECT_EQ(r["errorCode"], c.code) << c.reply.body;
    // Only the start is compared, because the parser's own details follow "response body: ".
    EXPECT_TRUE(std::string(r["message"]).starts_with(c.message)) << r.dump();
    EXPECT_EQ(r["chars"], nullptr);
  }
}

}  // namespace
}  // namespace morvet
