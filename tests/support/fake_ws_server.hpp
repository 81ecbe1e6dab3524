// A scripted WebSocket server on 127.0.0.1 (plain, or TLS with a certificate made for the test) for the
// clients of outside realtime services.
#pragma once
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace morvet::test {

// A certificate and its key in PEM, self-signed (it is its own CA).
struct FakeWsCert {
  std::string cert_pem;
  std::string key_pem;
};

// `subject_alt_name` as OpenSSL writes it: "IP:127.0.0.1" or "DNS:other.example".
inline FakeWsCert make_test_certificate(const std::string& subject_alt_name) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("morvet test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subject_alt_name.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  FakeWsCert c;
  c.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// One accepted client, driven by the test's handler on the server thread.
class FakeWsPeer {
 public:
  struct Frame {
    bool text = true;
    std::string data;
  };
  virtual ~FakeWsPeer() = default;
  // The next data frame; nothing once the client closed or the connection broke.
  virtual std::optional<Frame> read() = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  virtual void close() = 0;
  // The handshake request's headers (names in lower case).
  std::map<std::string, std::string> headers;
  std::string target;
};

class FakeWsServer {
 public:
  using Handler = std::function<void(FakeWsPeer&)>;

  explicit FakeWsServer(Handler handler, std::optional<FakeWsCert> tls = std::nullopt)
      : handler_(std::move(handler)), acceptor_(io_) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (tls) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeWsServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    }
    thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& target = "/") const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + target;
  }
  // Connections whose handler has finished.
  int served() const { return served_.load(); }

 private:
  template <class Stream>
  class Peer final : public FakeWsPeer {
   public:
    explicit Peer(boost::beast::websocket::stream<Stream>& ws) : ws_(ws) {}
    std::optional<Frame> read() override {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      ws_.read(buf, ec);
      if (ec) return std::nullopt;
      return Frame{ws_.got_text(), boost::beast::buffers_to_string(buf.data())};
    }
    void send_text(const std::string& text) override { write(true, text); }
    void send_binary(const std::string& bytes) override { write(false, bytes); }
    void close() override {
      boost::system::error_code ec;
      ws_.close(boost::beast::websocket::close_code::normal, ec);
    }

   private:
    void write(bool text, const std::string& data) {
      boost::system::error_code ec;
      ws_.text(text);
      ws_.write(boost::asio::buffer(data), ec);
    }
    boost::beast::websocket::stream<Stream>& ws_;
  };

  template <class Stream>
  void run_peer(boost::beast::websocket::stream<Stream>& ws) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    ws.accept(req, ec);
    if (ec) return;
    Peer<Stream> peer(ws);
    peer.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      peer.headers[name] = std::string(f.value());
    }
    handler_(peer);
  }

  void serve() {
    namespace asio = boost::asio;
    while (!stopping_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      {
        std::lock_guard<std::mutex> g(mu_);
        client_fd_ = sock.native_handle();
      }
      if (tls_) {
        boost::beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(sock), *tls_);
        ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
        if (!ec) run_peer(ws);
      } else {
        boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
        run_peer(ws);
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        client_fd_ = -1;
      }
      ++served_;
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::mutex mu_;
  int client_fd_ = -1;
};

}  // namespace morvet::test
