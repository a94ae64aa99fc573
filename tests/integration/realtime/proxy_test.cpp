// The realtime link behind a proxy, set the way libcurl reads it: tunnelled through an HTTP
// proxy with CONNECT (its credentials, its refusal, TLS still checked against the service's
// name inside the tunnel), sent direct for a host that no_proxy names, and never sent past a
// proxy it cannot speak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <span>

#include "link_harness.hpp"
#include "support/connect_proxy.hpp"
#include "support/crypto.hpp"

namespace brisel::test {
namespace {

constexpr const char* kHiddenHost = "realtime.brisel.test";

// The proxy variables of this test process, set only as given; restored after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(std::map<std::string, std::string> values) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

std::string basic(const std::string& credentials) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(credentials.data());
  return "Basic " + support::base64_encode(std::span<const std::uint8_t>(bytes, credentials.size()));
}

// The link's API base names a host only the proxy can resolve; the session's own requests
// go to the service's address, which no_proxy sends direct.
LinkOptions hidden_service(bool certificate_names_host) {
  LinkOptions options;
  options.service.tls = true;
  options.service.tls_names = certificate_names_host ? std::string("IP:127.0.0.1,DNS:") + kHiddenHost : "IP:127.0.0.1";
  options.link_api_base = [](const devservice::Service& s) {
    return std::string("https://") + kHiddenHost + ":" + std::to_string(s.api_port());
  };
  return options;
}

TEST(RealtimeLinkProxy, TunnelsThroughTheHttpProxyWithItsCredentialsAndStillChecksTheCertificate) {
  for (const bool named : {true, false}) {
    ConnectProxy proxy({{{kHiddenHost, "127.0.0.1"}}, basic("ada:s3cret/x")});
    const ProxyEnvironment env({{"https_proxy", "http://ada:s3cret%2Fx@127.0.0.1:" + std::to_string(proxy.port())},
                                {"no_proxy", "localhost,127.0.0.1"}});
    LinkHarness h(hidden_service(named));
    const std::string target = std::string(kHiddenHost) + ":" + std::to_string(h.service.api_port());
    h.start();
    if (named) {
      ASSERT_TRUE(h.wait_connected()) << ::testing::PrintToString(h.events());
      EXPECT_TRUE(h.wait_pumping());
      const auto upgrade = h.service.ws_connections().front().upgrade;
      EXPECT_EQ(upgrade.tls_server_name, kHiddenHost);
      EXPECT_EQ(upgrade.header("Host"), target);
      EXPECT_EQ(upgrade.header_count("Proxy-Authorization"), 0u);
      EXPECT_EQ(proxy.tunnels_to(target), 1u);
    } else {
      EXPECT_TRUE(h.wait_event("realtime.connect_failed proxy=http reason=tls", 2))
          << ::testing::PrintToString(h.events());
      EXPECT_TRUE(h.service.ws_connections().empty());
      EXPECT_GE(proxy.tunnels_to(target), 2u);
    }
    // The session's requests went direct, as no_proxy says.
    for (const auto& request : proxy.requests()) EXPECT_EQ(request.target, target);
    // The credentials travel to the proxy only, and nothing recorded carries them.
    for (const auto& line : h.events()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(RealtimeLinkProxy, AProxyThatRefusesTheTunnelFailsWithItsStatusAndBacksOff) {
  ConnectProxy proxy({{{kHiddenHost, "127.0.0.1"}}, basic("ada:right")});
  const ProxyEnvironment env({{"HTTPS_PROXY", "http://ada:wrong@127.0.0.1:" + std::to_string(proxy.port())},
                              {"NO_PROXY", "127.0.0.1"}});
  LinkHarness h(hidden_service(true));
  h.start();
  EXPECT_TRUE(h.wait_event("realtime.connect_failed httpStatus=407 proxy=http reason=http_status", 2))
      << ::testing::PrintToString(h.events());
  EXPECT_TRUE(h.service.ws_connections().empty());
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().front().authorization, basic("ada:wrong"));
}

TEST(RealtimeLinkProxy, AHostThatNoProxyNamesIsReachedDirect) {
  ConnectProxy proxy;
  const ProxyEnvironment env({{"https_proxy", proxy.url()}, {"all_proxy", proxy.url()}, {"no_proxy", ".brisel.test, 127.0.0.0/8"}});
  LinkOptions options;
  options.service.tls = true;
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_connected()) << ::testing::PrintToString(h.events());
  EXPECT_TRUE(h.wait_pumping());
  EXPECT_TRUE(proxy.requests().empty());
}

// Plain "ws" takes the http_proxy, and a tunnel too: a forwarding proxy would not carry an
// upgraded connection.
TEST(RealtimeLinkProxy, APlainLinkTunnelsThroughTheHttpProxy) {
  ConnectProxy proxy({{{kHiddenHost, "127.0.0.1"}}, std::nullopt});
  const ProxyEnvironment env({{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}});
  LinkOptions options;
  options.link_api_base = [](const devservice::Service& s) {
    return std::string("http://") + kHiddenHost + ":" + std::to_string(s.api_port());
  };
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_connected()) << ::testing::PrintToString(h.events());
  EXPECT_EQ(proxy.tunnels_to(std::string(kHiddenHost) + ":" + std::to_string(h.service.api_port())), 1u);
}

// A SOCKS or HTTPS proxy is not spoken here: the link says so and does not go around it.
TEST(RealtimeLinkProxy, AProxyItCannotSpeakIsRecordedAndNotBypassed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"socks5h://127.0.0.1:1", "realtime.proxy_unsupported proxyScheme=socks5h reason=scheme"},
      {"https://127.0.0.1:1", "realtime.proxy_unsupported proxyScheme=https reason=scheme"},
      {"gopher://127.0.0.1:1", "realtime.proxy_unsupported proxyScheme=gopher reason=scheme"},
      {"http://127.0.0.1:bad", "realtime.proxy_unsupported reason=unreadable"},
  };
  for (const auto& [setting, event] : cases) {
    // The session's own requests go to the address, which no_proxy sends direct; the link
    // names the host, which a direct connection would reach.
    const ProxyEnvironment env({{"https_proxy", setting}, {"no_proxy", "127.0.0.1"}});
    LinkOptions options;
    options.service.tls = true;
    options.link_api_base = [](const devservice::Service& s) {
      return "https://localhost:" + std::to_string(s.api_port());
    };
    LinkHarness h(options);
    h.start();
    EXPECT_TRUE(h.wait_event(event, 2)) << setting << ::testing::PrintToString(h.events());
    EXPECT_TRUE(h.service.ws_connections().empty()) << setting;
  }
}

}  // namespace
}  // namespace brisel::test
