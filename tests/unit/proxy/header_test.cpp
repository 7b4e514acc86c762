/*
 * Tests the text form of addresses and the conversion of socket addresses into endpoints. The
 * first test compares what addressText writes with the expected text, and the second fills
 * sockaddr structures by hand and checks which of them endpointFromSockaddr takes.
 */
#include "proxy/header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include "proxy/proxy_test_support.h"

namespace kelvane {
namespace {

using testing::endpointDescription;
using testing::v4;
using testing::v6;

TEST(AddressText, WritesIpv6InItsShortestForm) {
  // Upper-case input comes out in lower case, and a mapped IPv4 address stays in hexadecimal
  // groups: 192.0 is c000 and 2.1 is 201.
  const struct {
    const char* address;
    const char* text;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // the first of two as long
      {"ABCD:EF01:0:0:0:0:0:0", "abcd:ef01::"},
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressText(v6(c.address, 0)), c.text) << c.address;
  EXPECT_EQ(addressText(v4("10.0.255.1", 0)), "10.0.255.1");
}

TEST(EndpointFromSockaddr, TakesBothInternetFamiliesAndNothingElse) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(8443);
  inet_pton(AF_INET, "127.0.0.2", &in.sin_addr);
  auto endpoint = endpointFromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpointDescription(*endpoint), "127.0.0.2:8443");

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(1);
  // The scope does not show in the endpoint's text, which reads [fe80::1]:1 all the same.
  in6.sin6_scope_id = 3;
  inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
  endpoint = endpointFromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpointDescription(*endpoint), "[fe80::1]:1");

  // The family says IPv6 but the length is that of the smaller sockaddr_in, so the address would
  // be cut off.
  EXPECT_FALSE(endpointFromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(endpointFromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof un));
  // A null pointer with length 0 gives an empty result.
  EXPECT_FALSE(endpointFromSockaddr(nullptr, 0));
}

}  // namespace
}  // namespace kelvane
