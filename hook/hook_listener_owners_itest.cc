// Whom the hook sends the event to: a listener of the configuration's owner only, known by
// the sockets that can take the connection.
#include "hook/hook_itest_support.h"

namespace hook_itest {
namespace {

TEST_F(HookFixture, ListenerOfAnotherAccountGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the listener as another account";
  const uid_t stranger = 65534;
  fs::permissions(tmp.path, fs::perms::all);
  for (int family : {4, 6}) {
    SCOPED_TRACE(family);
    Listener sensor(tmp.path, family, stranger);
    sensor.set_replies(json::array({{{"body", R"({"output":{"a":1}})"}}}));
    fs::remove(config);  // a fresh file, owned by root
    write_config(sensor.port, family == 6 ? "::1" : "127.0.0.1", "telemetry:\n  local_token: secret\n");

    // The configuration belongs to root, the listener to another account: nothing is sent.
    auto r = hook(descriptor("Stop"), {.input = kEvent});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sensor.requests().size(), 0u);
    EXPECT_EQ(receipt_status(), "1");

    // The owner of the configuration is trusted with the listener.
    ASSERT_EQ(chown(config.c_str(), stranger, stranger), 0);
    r = hook(descriptor("Stop"), {.input = kEvent});
    EXPECT_EQ(r.out, R"({"a":1})");
    EXPECT_EQ(sensor.requests().size(), 1u);
    EXPECT_EQ(receipt_status(), "0");
  }
}

// Which listening sockets can take a connection to the sensor's endpoint: an IPv6 socket
// bound to the wildcard takes IPv4 connections only when it is not IPv6-only.
TEST(HookListenerOwners, IPv6OnlyWildcardSocketsTakeNoIPv4Connections) {
  struct Case {
    bool v6_only;
    bool owns_ipv4;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.v6_only ? "IPv6-only" : "dual-stack");
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 here";
    const int v6_only = c.v6_only ? 1 : 0;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only), 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin6_port);

    kestrune::hook::platform::Endpoint ipv4{false, {127, 0, 0, 1}, port};
    kestrune::hook::platform::Endpoint ipv6{true, {}, port};
    ipv6.address[15] = 1;
    const auto contains_us = [](const auto& owners) {
      return owners && std::find(owners->begin(), owners->end(), ::geteuid()) != owners->end();
    };
    EXPECT_EQ(contains_us(kestrune::hook::platform::listener_owners(ipv4)), c.owns_ipv4);
    EXPECT_TRUE(contains_us(kestrune::hook::platform::listener_owners(ipv6)));
    ::close(fd);
  }
}

}  // namespace
}  // namespace hook_itest
