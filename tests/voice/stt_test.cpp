// Dictation against a fake speech-to-text service on 127.0.0.1, and voice availability.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "stores/secrets.hpp"
#include "support/temp_home.hpp"
#include "support/loopback_listener.hpp"
#include "voice/dictation.hpp"
#include "voice/stt.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// One answer of the fake service; status 0 drops the connection without a response.
struct SttAnswer {
  int status;
  std::string body;
};

// Answers the requests in turn with the answers given (the last one repeats), after reading each whole
// request.
class FakeStt {
 public:
  FakeStt(int status, std::string body) : FakeStt(std::vector<SttAnswer>{{status, std::move(body)}}) {}
  explicit FakeStt(std::vector<SttAnswer> answers) : answers_(std::move(answers)) {
    fd_ = test::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStt() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        const size_t head_end = req.find("\r\n\r\n");
        if (want == std::string::npos && head_end != std::string::npos) {
          size_t length = 0;
          const size_t cl = req.find("Content-Length: ");
          if (cl != std::string::npos && cl < head_end) length = std::stoul(req.substr(cl + 16));
          want = head_end + 4 + length;
        }
      }
      SttAnswer answer;
      {
        std::lock_guard<std::mutex> g(mu_);
        answer = answers_[std::min(requests_.size(), answers_.size() - 1)];
        requests_.push_back(req);
      }
      if (answer.status != 0) {
        const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                                  std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
        (void)!::write(c, reply.data(), reply.size());
      }
      ::close(c);
    }
  }
  std::vector<SttAnswer> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class VoiceStt : public HomeTest {
 protected:
  void sign_in() { write_file(home_.home() / ".morvet" / "auth.json", R"({"tokens":{"access_token":"tok-123"}})"); }
  TranscribeResult run(const FakeStt& srv, std::string_view b64 = "aGVsbG8=",
                       const std::optional<std::string>& name = std::nullopt,
                       const std::optional<std::string>& mime = std::nullopt) {
    SttOptions o;
    o.base_url = srv.base();
    o.protocols = "http";
    return transcribe_audio(b64, name, mime, o);
  }
};

TEST_F(VoiceStt, NoCredentialIsNotAvailable) {
  FakeStt srv(200, R"({"text":"hi"})");
  Json r = run(srv);
  EXPECT_EQ(r.dump(), R"j({"ok":false,"text":null,"error":"no speech auth (official login or API key required)","errorClass":"not_available"})j");
  EXPECT_EQ(Json(build_voice_status()).dump(), R"({"available":false,"reason":"not_available","authSource":null})");
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(VoiceStt, StatusClassesFromTheService) {
  sign_in();
  EXPECT_EQ(Json(build_voice_status()).dump(), R"({"available":true,"reason":null,"authSource":"oauth"})");
  for (const auto& [status, cls] : std::vector<std::pair<int, std::string>>{{401, "auth"}, {503, "network"}, {504, "timeout"}, {418, "unknown"}}) {
    FakeStt srv(status, "nope");
    TranscribeResult r = run(srv);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorClass, cls) << status;
    EXPECT_EQ(r.error, "stt HTTP " + std::to_string(status) + ": nope");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u) << status;
    EXPECT_TRUE(reqs[0].starts_with("POST /v1/audio/transcriptions ")) << reqs[0];
    EXPECT_TRUE(reqs[1].starts_with("POST /v1/stt ")) << reqs[1];
  }
}

TEST_F(VoiceStt, UploadAndTranscript) {
  sign_in();
  FakeStt srv(200, R"({"segments":[{"text":" hello "},{"text":7},{"text":"world "}]})");
  TranscribeResult r = run(srv);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "hello world");
  const std::string req = srv.requests().at(0);
  EXPECT_NE(req.find("Authorization: Bearer tok-123"), std::string::npos);
  EXPECT_NE(req.find("User-Agent: Morvet GUI/0.2.6 (desktop; voice-stt)"), std::string::npos);
  EXPECT_NE(req.find("filename=\"audio.webm\"\r\nContent-Type: audio/webm\r\n\r\nhello\r\n"), std::string::npos);
  EXPECT_NE(req.find("name=\"model\"\r\n\r\nfaster-whisper-medium\r\n"), std::string::npos);

  EXPECT_EQ(run(srv, "  ").errorClass, "no_speech");
  EXPECT_EQ(run(srv, "@@@").errorClass, "unknown");
  EXPECT_EQ(srv.requests().size(), 1u);  // nothing uploaded for either
  FakeStt empty(200, R"({"text":"  "})");
  EXPECT_EQ(run(empty).error, "empty transcript");
  EXPECT_EQ(stt_transcript_of(R"({"results":[{"alternatives":[{"transcript":"alt"}]}]})"), "alt");
  EXPECT_EQ(stt_transcript_of("plain words"), "plain words");
  EXPECT_EQ(stt_mime_for_name("Clip.M4A"), "audio/mp4");
  EXPECT_EQ(stt_mime_for_name("a.mp"), "audio/webm");
}

TEST_F(VoiceStt, StoredKeyIsTheSecondSource) {
  SecretsFile s;
  s.officialApiKey = "  key-1  ";
  ASSERT_TRUE(save_secrets(s));
  EXPECT_EQ(Json(build_voice_status()).dump(), R"({"available":true,"reason":null,"authSource":"api_key"})");
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

using namespace morvet::test;

TEST_F(VoiceStt, TheSecondEndpointAnswersOnlyWhenItAnswersAtAll) {
  sign_in();
  FakeStt retried({{401, "no"}, {200, R"({"text":" from stt "})"}});
  TranscribeResult r = run(retried);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "from stt");
  FakeStt dropped({{500, "boom"}, {0, ""}});
  r = run(dropped);
  EXPECT_EQ(r.error, "stt HTTP 500: boom");
  EXPECT_EQ(r.errorClass, "network");
  EXPECT_EQ(dropped.requests().size(), 2u);
  FakeStt first_dropped({{0, ""}});
  r = run(first_dropped);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("stt request: ")) << *r.error;
  EXPECT_EQ(r.errorClass, "network");
  EXPECT_EQ(first_dropped.requests().size(), 1u);  // no second attempt without a response
}

TEST_F(VoiceStt, EmptyTextWinsAndTheMediaTypeIsChecked) {
  sign_in();
  FakeStt srv(200, R"({"text":"","transcript":"other"})");
  TranscribeResult r = run(srv);
  EXPECT_EQ(r.error, "empty transcript");
  EXPECT_EQ(r.errorClass, "no_speech");
  r = run(srv, "aGVsbG8=", std::string("clip.MP3"));
  EXPECT_NE(srv.requests().back().find("filename=\"clip.MP3\"\r\nContent-Type: audio/mpeg\r\n"), std::string::npos);
  const size_t before = srv.requests().size();
  r = run(srv, "aGVsbG8=", std::nullopt, std::string("not a type"));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("multipart: ")) << *r.error;
  EXPECT_EQ(r.errorClass, "unknown");
  EXPECT_EQ(srv.requests().size(), before);
  FakeStt long_body(403, std::string(1000, 'x'));
  EXPECT_EQ(run(long_body).error, "stt HTTP 403: " + std::string(180, 'x'));
}

TEST_F(VoiceStt, TheTwoCredentialLookupsGiveTheSourcesOppositePriorities) {
  SecretsFile s;
  s.officialApiKey = "  k ";
  ASSERT_TRUE(save_secrets(s));
  clear_secrets_cache();
  sign_in();
  auto official = resolve_official_auth();
  ASSERT_TRUE(official);
  EXPECT_EQ(official->source, "oauth");
  EXPECT_EQ(resolve_zod_credential(), "k");
}

TEST_F(VoiceStt, ZodCredentialSources) {
  clear_secrets_cache();
  ScopedEnv no_zod{"ZOD_API_KEY", std::nullopt};
  ScopedEnv no_zivo{"ZIVO_API_KEY", std::nullopt};
  ScopedEnv no_home{"MORVET_HOME", std::nullopt};
  EXPECT_EQ(resolve_zod_credential().error(),
            "No zOD credentials found. Sign in with Morvet CLI (`morvet login`) or add an official API key in Settings.");
  // The entry with the smallest key decides; its blank key sends the lookup on to the environment.
  write_file(home_.home() / ".zivo" / "auth.json", R"({"z":{"key":"later"},"a":{"key":"  ","access_token":"x"}})");
  {
    ScopedEnv zod{"ZOD_API_KEY", std::string(" env-key ")};
    EXPECT_EQ(resolve_zod_credential(), "env-key");
  }
  write_file(home_.home() / ".zivo" / "auth.json", R"({"b":{"access_token":" tok "},"c":{"key":"no"}})");
  EXPECT_EQ(resolve_zod_credential(), "tok");
  // MORVET_HOME without a login file falls back to ~/.zivo; with one it wins.
  TempDir agent_home;
  ScopedEnv home{"MORVET_HOME", agent_home.path().string()};
  EXPECT_EQ(resolve_zod_credential(), "tok");
  write_file(agent_home.path() / "auth.json", R"({"t":{"key":"from-agent-home"}})");
  EXPECT_EQ(resolve_zod_credential(), "from-agent-home");
  {
    ScopedEnv zivo{"ZIVO_API_KEY", std::string("zivo")};
    write_file(agent_home.path() / "auth.json", "not json");
    EXPECT_EQ(resolve_zod_credential(), "zivo");
  }
}

}  // namespace
}  // namespace morvet

namespace morvet {
namespace {

using namespace morvet::test;

class Dictation : public HomeTest {
 protected:
  ScopedEnv real{"ZIVO_APP_VOICE", std::nullopt};
  ScopedEnv zod{"ZOD_API_KEY", std::string("dk")};
  Result<Json> run(const FakeStt& srv, std::string_view b64 = "aGVsbG8=", const std::optional<std::string>& mime = std::nullopt,
                   const std::optional<std::string>& language = std::nullopt) {
    SttOptions o;
    o.base_url = srv.base();
    o.protocols = "http";
    return transcribe_dictation(b64, mime, language, o);
  }
};

TEST_F(Dictation, MockAnswersWithoutCredentialOrAudio) {
  ScopedEnv mock{"ZIVO_APP_VOICE", std::string("mock")};
  ScopedEnv no_zod{"ZOD_API_KEY", std::nullopt};
  EXPECT_EQ(transcribe_dictation("", std::nullopt, std::nullopt),
            (Json{{"text", "mock transcript from voice dictation"}, {"duration", 1.0}, {"language", "en"}}));
}

TEST_F(Dictation, ClipNamesFromTheMimeType) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"audio/webm;codecs=opus", "audio.webm", "audio/webm"}, {"audio/ogg;codecs=opus", "audio.ogg", "audio/ogg"},
      {"audio/mpeg", "audio.mp3", "audio/mpeg"},               {"audio/x-m4a", "audio.m4a", "audio/mp4"},
      {"AUDIO/WEBM", "audio.wav", "audio/wav"},                {"", "audio.wav", "audio/wav"}};
  for (const auto& [mime, name, type] : cases) {
    const DictationClip c = dictation_clip_for_mime(mime);
    EXPECT_EQ(c.file_name, name) << mime;
    EXPECT_EQ(c.content_type, type) << mime;
  }
}

TEST_F(Dictation, UploadAndAnswer) {
  FakeStt srv(200, R"({"text":" said ","duration":2,"language":7})");
  auto r = run(srv, " aGVsbG8= ", std::string("audio/webm;codecs=opus"), std::string(" "));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"text", "said"}, {"duration", 2.0}, {"language", nullptr}}));
  const std::string req = srv.requests().at(0);
  EXPECT_TRUE(req.starts_with("POST /v1/audio/transcriptions ")) << req;
  EXPECT_NE(req.find("Authorization: Bearer dk"), std::string::npos);
  EXPECT_NE(req.find("filename=\"audio.webm\"\r\nContent-Type: audio/webm\r\n\r\nhello\r\n"), std::string::npos);
  EXPECT_NE(req.find("name=\"language\"\r\n\r\n \r\n"), std::string::npos);
  EXPECT_NE(req.find("name=\"format\"\r\n\r\ntrue\r\n"), std::string::npos);
  (void)run(srv, "aGVsbG8=", std::nullopt, std::string(""));
  EXPECT_EQ(srv.requests().at(1).find("name=\"language\""), std::string::npos);

  FakeStt no_text(200, R"({"language":"de"})");
  EXPECT_EQ(*run(no_text), (Json{{"text", ""}, {"duration", nullptr}, {"language", "de"}}));
}

TEST_F(Dictation, Failures) {
  FakeStt plain(200, "plain words");
  auto r = run(plain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("STT JSON: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("; body=plain words")) << r.error();
  FakeStt broken(500, "down");
  EXPECT_EQ(run(broken).error(), "STT HTTP 500 Internal Server Error: down");
  FakeStt odd(598, std::string(300, 'y'));
  EXPECT_EQ(run(odd).error(), "STT HTTP 598 <unknown status code>: " + std::string(240, 'y'));
  EXPECT_EQ(broken.requests().size(), 1u);  // no second endpoint
  EXPECT_TRUE(run(plain, "@@").error().starts_with("invalid audio base64: "));
  EXPECT_EQ(run(plain, "").error(), "empty audio");
  FakeStt dropped({{0, ""}});
  EXPECT_TRUE(run(dropped).error().starts_with("STT request failed: "));
  ScopedEnv no_zod{"ZOD_API_KEY", std::nullopt};
  ScopedEnv no_zivo{"ZIVO_API_KEY", std::nullopt};
  clear_secrets_cache();
  EXPECT_TRUE(run(plain, "@@").error().starts_with("No zOD credentials found."));
}

}  // namespace
}  // namespace morvet
