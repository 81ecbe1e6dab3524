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
#include "voice/stt.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Answers every request with one status and body, after reading the whole request.
class FakeStt {
 public:
  FakeStt(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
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
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class VoiceStt : public HomeTest {
 protected:
  void sign_in() { write_file(home_.home() / ".morvet" / "auth.json", R"({"tokens":{"access_token":"tok-123"}})"); }
  TranscribeResult run(const FakeStt& srv, std::string_view b64 = "aGVsbG8=") {
    SttOptions o;
    o.base_url = srv.base();
    o.protocols = "http";
    return transcribe_audio(b64, std::nullopt, std::nullopt, o);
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
  FakeStt srv(200, R"({"segments":[{"text":"hello"},{"text":"world"}]})");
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
