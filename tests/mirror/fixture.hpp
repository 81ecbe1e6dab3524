// What the mirror's tests share: a plain HTTP call to the loopback server and a started host.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <string>

#include "mirror/host.hpp"
#include "mirror/host_start.hpp"
#include "support/temp_home.hpp"
#include "support/ws_test_client.hpp"

namespace morvet::test {

struct MirrorHttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::string error;  // set when the request could not be made
};

// Makes one request on a fresh connection and blocks until the answer is read. A failure to
// connect, send or read goes into error and leaves status at 0, so a check of the status fails
// without an exception.
inline MirrorHttpAnswer mirror_http(uint16_t port, const std::string& method, const std::string& target,
                                    const std::map<std::string, std::string>& headers = {}) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  MirrorHttpAnswer out;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  http::write(stream, req, ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may announce a content-length though no body follows; without the skip the
  // parser would wait for those bytes.
  parser.skip(method == "HEAD");
  if (!ec) http::read(stream, buf, parser, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Lowering the names lets tests look up "content-type" however the server spelled it. A
    // repeated header keeps one value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

// A host on a free port, local-only, serving `dist()`; stopped at the end.
class MirrorHostTest : public HomeTest {
 protected:
  MirrorHostTest() {
    fs::create_directories(dist_.path());
    options_.dist = dist_.path().string();
    options_.no_tunnel = true;
  }
  ~MirrorHostTest() override {
    // Runs after the derived fixture's TearDown, so the browser or the agents are stopped before
    // the host. host_ is null when a test was skipped before start().
    if (host_) stop_mirror_host(*host_);
  }

  MirrorStatus start() {
    // A host that is already set is kept, which lets a fixture install its own tunnel starter
    // first.
    if (!host_) host_ = std::make_shared<MirrorHost>(options_);
    auto st = start_mirror_host(host_);
    EXPECT_TRUE(st.has_value()) << st.error();
    return st ? *st : MirrorStatus{};
  }
  uint16_t port() const { return *mirror_status_snapshot(*host_).localPort; }
  std::string token() const { return *mirror_status_snapshot(*host_).token; }
  std::string token_path(const std::string& rest = "") const { return "/t/" + token() + "/" + rest; }
  std::unique_ptr<WsTestClient> ws(const std::string& query = "", WsTestClient::Refusal* refusal = nullptr) {
    return WsTestClient::connect(port(), token_path("ws") + query, refusal);
  }
  fs::path dist() const { return dist_.path(); }

  TempDir dist_;
  MirrorHostOptions options_;
  std::shared_ptr<MirrorHost> host_;
};

}  // namespace morvet::test
