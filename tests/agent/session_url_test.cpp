// The session's URL (query, masking, request target), the proxy the environment names, and the
// reconnect delays.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "clients/agent/backoff.h"
#include "clients/agent/session_url.h"

namespace orvanta::agent {
namespace {

TEST(SessionURL, QueryRedactionAndTarget) {
  struct Case {
    const char* name;
    Options opts;
    std::string text;
    std::string redacted;
    std::string target;
  } cases[] = {
      {"defaults send an empty token", Options{},
       "ws://127.0.0.1:8085/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token=",
       "ws://127.0.0.1:8085/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx",
       "/ws?branch_id=101&printer_id=kitchen&restaurant_id=1&token="},
      {"a branch key replaces the token", Options{.Token = "tok", .APIKey = "k+y/1"},
       "ws://127.0.0.1:8085/ws?branch_api_key=k%2By%2F1&branch_id=101&printer_id=kitchen&restaurant_id=1",
       "ws://127.0.0.1:8085/ws?branch_api_key=xxxxx&branch_id=101&printer_id=kitchen&restaurant_id=1",
       "/ws?branch_api_key=k%2By%2F1&branch_id=101&printer_id=kitchen&restaurant_id=1"},
      {"empty restaurant and branch stay out, an empty printer does not",
       Options{.APIKey = "key", .Restaurant = "", .Branch = "", .Printer = ""},
       "ws://127.0.0.1:8085/ws?branch_api_key=key&printer_id=", "ws://127.0.0.1:8085/ws?branch_api_key=xxxxx&printer_id=",
       "/ws?branch_api_key=key&printer_id="},
      {"other parameters stay, ours replace theirs, keys sorted",
       Options{.Server = "wss://h.example:9443/agents/ws?zone=eu&token=old&printer_id=x&a=2&a=1&Z=0", .Token = "new tok"},
       "wss://h.example:9443/agents/ws?Z=0&a=2&a=1&branch_id=101&printer_id=kitchen&restaurant_id=1&token=new+tok&zone=eu",
       "wss://h.example:9443/agents/ws?Z=0&a=2&a=1&branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx&zone=eu",
       "/agents/ws?Z=0&a=2&a=1&branch_id=101&printer_id=kitchen&restaurant_id=1&token=new+tok&zone=eu"},
      {"a token in the URL stays next to the key, both masked",
       Options{.Server = "ws://h/ws?token=old+one", .APIKey = "K"},
       "ws://h/ws?branch_api_key=K&branch_id=101&printer_id=kitchen&restaurant_id=1&token=old+one",
       "ws://h/ws?branch_api_key=xxxxx&branch_id=101&printer_id=kitchen&restaurant_id=1&token=xxxxx",
       "/ws?branch_api_key=K&branch_id=101&printer_id=kitchen&restaurant_id=1&token=old+one"},
      {"values are form-encoded", Options{.Server = "ws://h/ws", .Restaurant = "R&D 1/2", .Branch = "a=b", .Printer = "küche~_.-"},
       "ws://h/ws?branch_id=a%3Db&printer_id=k%C3%BCche~_.-&restaurant_id=R%26D+1%2F2&token=",
       "ws://h/ws?branch_id=a%3Db&printer_id=k%C3%BCche~_.-&restaurant_id=R%26D+1%2F2&token=xxxxx",
       "/ws?branch_id=a%3Db&printer_id=k%C3%BCche~_.-&restaurant_id=R%26D+1%2F2&token="},
      {"a password in the URL is masked", Options{.Server = "ws://bob:s3cret@h:81/ws", .Printer = "p"},
       "ws://bob:s3cret@h:81/ws?branch_id=101&printer_id=p&restaurant_id=1&token=",
       "ws://bob:xxxxx@h:81/ws?branch_id=101&printer_id=p&restaurant_id=1&token=xxxxx",
       "/ws?branch_id=101&printer_id=p&restaurant_id=1&token="},
      {"no path, a fragment, an upper-case scheme, broken pairs dropped",
       Options{.Server = "WS://h:1?b=1;c=2&&d=ok#frag", .Printer = "p"},
       "ws://h:1?branch_id=101&d=ok&printer_id=p&restaurant_id=1&token=",
       "ws://h:1?branch_id=101&d=ok&printer_id=p&restaurant_id=1&token=xxxxx",
       "/?branch_id=101&d=ok&printer_id=p&restaurant_id=1&token="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = BuildSessionURL(c.opts);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->Text, c.text);
    EXPECT_EQ(url->Redacted, c.redacted);
    EXPECT_EQ(url->Target, c.target);
  }
}

TEST(SessionURL, WhereToDial) {
  struct Case {
    const char* server;
    bool secure;
    std::string host, port, host_header, authorization;
  } cases[] = {
      {"ws://127.0.0.1:8085/ws", false, "127.0.0.1", "8085", "127.0.0.1:8085", ""},
      {"ws://example.com/ws", false, "example.com", "80", "example.com", ""},
      {"wss://example.com/ws", true, "example.com", "443", "example.com", ""},
      {"wss://[::1]:9000/ws", true, "::1", "9000", "[::1]:9000", ""},
      {"ws://bob:s3cret@h/ws", false, "h", "80", "h", "Basic Ym9iOnMzY3JldA=="},
      {"ws://b%40b@h/ws", false, "h", "80", "h", "Basic YkBiOg=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto url = BuildSessionURL(Options{.Server = c.server});
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->Secure, c.secure);
    EXPECT_EQ(url->Host, c.host);
    EXPECT_EQ(url->Port, c.port);
    EXPECT_EQ(url->HostHeader, c.host_header);
    EXPECT_EQ(url->Authorization, c.authorization);
  }
}

TEST(SessionURL, BadServerURLsFailWithoutShowingSecrets) {
  for (const char* server : {"http://h/ws?token=secret", "ws//h/ws", "ws://h/ws?token=%zzsecret", "not a url secret", "ws:///ws?secret", "", "ws:secret", "ws://h:65536/ws", "ws://h:123456/ws"}) {
    SCOPED_TRACE(server);
    auto url = BuildSessionURL(Options{.Server = server, .Token = "secret"});
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().starts_with("invalid server url: ")) << url.error();
    EXPECT_EQ(url.error().find("secret"), std::string::npos) << url.error();
  }
}

TEST(SessionURL, ProxyFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* server;
    std::map<std::string, std::string> env;
    std::string proxy;  // "host:port auth", or "" for a direct connection
  } cases[] = {
      {"none set", "ws://h/ws", {}, ""},
      {"HTTP_PROXY for ws", "ws://h/ws", {{"HTTP_PROXY", "http://proxy:3128"}}, "proxy:3128 "},
      {"http_proxy too", "ws://h/ws", {{"http_proxy", "http://proxy:3128"}}, "proxy:3128 "},
      {"upper case wins", "ws://h/ws", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}}, "up:1 "},
      {"HTTP_PROXY is not for wss", "wss://h/ws", {{"HTTP_PROXY", "http://proxy:3128"}}, ""},
      {"HTTPS_PROXY for wss", "wss://h/ws", {{"HTTPS_PROXY", "http://proxy:3128"}}, "proxy:3128 "},
      {"https_proxy too", "wss://h/ws", {{"https_proxy", "proxy:8080"}}, "proxy:8080 "},
      {"HTTPS_PROXY is not for ws", "ws://h/ws", {{"HTTPS_PROXY", "http://proxy:3128"}}, ""},
      {"no scheme, no port", "ws://h/ws", {{"HTTP_PROXY", "proxy"}}, "proxy:80 "},
      {"credentials", "ws://h/ws", {{"HTTP_PROXY", "http://u%40x:p%3Ass@proxy:1"}}, "proxy:1 Basic dUB4OnA6c3M="},
      {"NO_PROXY *", "ws://h/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, ""},
      {"no_proxy too", "ws://h/ws", {{"HTTP_PROXY", "p:1"}, {"no_proxy", "h"}}, ""},
      {"domain covers itself", "ws://example.com/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, ""},
      {"domain covers subdomains", "ws://a.example.com/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, ""},
      {"not a mere suffix", "ws://myexample.com/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "p:1 "},
      {"leading dot: subdomains only", "ws://example.com/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "p:1 "},
      {"leading dot covers a subdomain", "ws://a.example.com/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, ""},
      {"*. prefix", "ws://a.example.com/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*.example.com"}}, ""},
      {"list with blanks and case", "ws://Example.COM/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "other.org , EXAMPLE.com"}}, ""},
      {"matching port", "ws://example.com:8085/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:8085"}}, ""},
      {"other port", "ws://example.com:8086/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:8085"}}, "p:1 "},
      {"default port", "ws://example.com/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:80"}}, ""},
      {"address", "ws://127.0.0.1:8085/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "127.0.0.1"}}, ""},
      {"loopback is proxied unless named", "ws://127.0.0.1:8085/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "localhost"}}, "p:1 "},
      {"IPv6 address", "ws://[::1]:8085/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "::1"}}, ""},
      {"CIDR block", "ws://10.1.2.3/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"outside the block", "ws://11.1.2.3/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "p:1 "},
      {"IPv6 block", "ws://[fd00::5]/ws", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fd00::/8"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = BuildSessionURL(Options{.Server = c.server});
    ASSERT_TRUE(url) << url.error();
    auto proxy = ProxyFor(*url, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(*proxy ? (*proxy)->Host + ":" + (*proxy)->Port + " " + (*proxy)->Authorization : "", c.proxy);
  }
}

TEST(SessionURL, UnusableProxyFailsTheSession) {
  auto url = BuildSessionURL(Options{});
  ASSERT_TRUE(url);
  for (const char* value : {"socks5://p:1080", "https://p:443", "http://", "http://p:70000"}) {
    SCOPED_TRACE(value);
    auto proxy = ProxyFor(*url, [&](const char* name) { return std::string(name) == "HTTP_PROXY" ? value : ""; });
    EXPECT_FALSE(proxy);
  }
}

TEST(SessionURL, EncodingHelpers) {
  const std::pair<const char*, const char*> base64[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : base64) EXPECT_EQ(Base64(in), out) << in;
  EXPECT_EQ(FormEncode("aZ09-_.~ +&=/%\xff"), "aZ09-_.~+%2B%26%3D%2F%25%FF");
}

TEST(Backoff, DoublesToSixteenSecondsAndStays) {
  std::vector<long> waits;
  for (auto d = kFirstBackoff; waits.size() < 8; d = NextBackoff(d)) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 16, 16, 16}));
}

}  // namespace
}  // namespace orvanta::agent
