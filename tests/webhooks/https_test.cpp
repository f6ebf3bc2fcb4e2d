// One webhook POST over TLS against a loopback endpoint with a certificate of a test CA: delivered when
// the CA is trusted and the name matches, refused when either is not.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "internal/webhooks/http_post.h"
#include "tests/agent/test_ca.h"
#include "tests/support/run_coro.h"

namespace orvanta::webhooks {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Serves `connections` TLS connections one after the other: reads a request, answers 204 and records
// the body.
class TlsEndpoint {
 public:
  TlsEndpoint(const testing::KeyPair& pair, int connections) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain(asio::buffer(pair.cert_pem));
    tls_.use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) continue;  // the client refused us
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        if (ec) continue;
        body_ = request.body();
        http::response<http::empty_body> reply{http::status::no_content, 11};
        http::write(stream, reply, ec);
        stream.shutdown(ec);
      }
    });
  }
  ~TlsEndpoint() { thread_.join(); }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  std::string body_;

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

platform::Result<int> PostTo(const std::string& host, const std::string& port, asio::ssl::context& tls) {
  asio::io_context io;
  Target target{"https://" + host, true, host, port, "/hook"};
  return testing::RunCoroHere(io, Post(io.get_executor(), tls, target, "{}", {}, std::chrono::seconds(5)));
}

TEST(HttpsPost, VerifiesTheChainAndTheName) {
  testing::TestCA ca("orvanta test ca");
  TlsEndpoint endpoint(ca.Issue({"DNS:localhost"}), 3);
  asio::ssl::context trusting(asio::ssl::context::tls_client);
  trusting.add_certificate_authority(asio::buffer(ca.CertPEM()));
  asio::ssl::context system(asio::ssl::context::tls_client);
  system.set_default_verify_paths();

  auto ok = PostTo("localhost", endpoint.Port(), trusting);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, 204);
  EXPECT_EQ(endpoint.body_, "{}");

  // The certificate names "localhost", not the address we dial.
  auto wrongName = PostTo("127.0.0.1", endpoint.Port(), trusting);
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().Message().find("tls handshake"), std::string::npos) << wrongName.error().Message();
  // A CA the system does not know is refused.
  auto unknownCA = PostTo("localhost", endpoint.Port(), system);
  ASSERT_FALSE(unknownCA);
  EXPECT_NE(unknownCA.error().Message().find("tls handshake"), std::string::npos) << unknownCA.error().Message();
}

}  // namespace
}  // namespace orvanta::webhooks
