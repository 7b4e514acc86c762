/*
 * Checks the PROXY protocol headers written by encodeProxyV1 and encodeProxyV2, first against
 * bytes spelled out by hand and then by reading them back with parseProxyHeader. Addresses go in
 * as an optional pair; with no pair the header says UNKNOWN in version 1 and LOCAL in version 2.
 * Only version 2 carries the TLVs set in ProxyTlvOptions, and it can fail when they are too long.
 */
#include "proxy/encoder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "proxy/crc32c.h"
#include "proxy/parser.h"
#include "proxy/proxy_test_support.h"

namespace kelvane {
namespace {

using testing::endpointDescription;
using testing::headerDescription;
using testing::v4;
using testing::v6;

// An empty alpn writes no TLV at all: the length test below counts on that when it allows 3 bytes
// for a single TLV header.
ProxyTlvOptions tlvOptions(std::string authority, std::string alpn = "", bool checksum = false) {
  ProxyTlvOptions options;
  options.authority = std::move(authority);
  options.alpn = std::move(alpn);
  options.checksum = checksum;
  return options;
}

// Bytes written out by hand from the protocol's layout.
TEST(EncodeProxyHeader, WritesTheProtocolsExactBytes) {
  const ProxyAddresses tcp4{v4("192.168.0.1", 56324), v4("192.168.0.11", 443)};
  EXPECT_EQ(encodeProxyV1(tcp4), "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n");
  EXPECT_EQ(encodeProxyV1(std::nullopt), "PROXY UNKNOWN\r\n");
  EXPECT_EQ(encodeProxyV1(ProxyAddresses{v6("2001:db8::5", 1), v6("::1", 65535)}),
            "PROXY TCP6 2001:db8::5 ::1 1 65535\r\n");

  auto binary = encodeProxyV2(tcp4, tlvOptions("a.example", "h2"));
  ASSERT_TRUE(binary);
  // The length field 0x1d is 29: 12 address bytes, 3 + 9 for the authority and 3 + 2 for the ALPN.
  // With the 16 bytes before them that makes 45, passed explicitly because the literal contains
  // NUL bytes. The literal is split before a.example, as \x09 followed directly by an a would read
  // as one longer escape.
  EXPECT_EQ(*binary, std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x1d"
                                 "\xc0\xa8\x00\x01\xc0\xa8\x00\x0b\xdc\x04\x01\xbb"
                                 "\x02\x00\x09"
                                 "a.example"
                                 "\x01\x00\x02"
                                 "h2",
                                 45));
  // A header without addresses drops the TLVs too and declares a length of 0.
  auto local = encodeProxyV2(std::nullopt, tlvOptions("ignored"));
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16));
}

TEST(EncodeProxyHeader, WritesAChecksumThatCoversTheWholeHeader) {
  auto header =
      encodeProxyV2(ProxyAddresses{v4("1.2.3.4", 1), v4("5.6.7.8", 2)}, tlvOptions("x", "", true));
  ASSERT_TRUE(header);
  std::string zeroed = *header;
  // The checksum is taken with its own four bytes at zero, so they are cleared in the copy before
  // it is computed again. They are the last four because the checksum TLV ends the header.
  std::memset(zeroed.data() + zeroed.size() - 4, 0, 4);
  const uint32_t crc = crc32c(zeroed);
  // Highest byte first, in network order.
  const std::string expected{static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                             static_cast<char>(crc >> 8), static_cast<char>(crc)};
  EXPECT_EQ(header->substr(header->size() - 7), std::string("\x03\x00\x04", 3) + expected);
}

TEST(EncodeProxyHeader, RefusesTlvsPastTheSixteenBitLength) {
  const ProxyAddresses tcp4{v4("1.2.3.4", 1), v4("5.6.7.8", 2)};
  // 12 address bytes, 3 TLV header bytes: this one fills the length exactly.
  EXPECT_TRUE(encodeProxyV2(tcp4, tlvOptions(std::string(65535 - 15, 'a'))));
  // One byte more makes 12 + 3 + 65521 = 65536, which 16 bits cannot hold.
  EXPECT_FALSE(encodeProxyV2(tcp4, tlvOptions(std::string(65535 - 14, 'a'))));
  // Each value would fit on its own; only their sum passes the limit.
  EXPECT_FALSE(encodeProxyV2(tcp4, tlvOptions(std::string(40000, 'a'), std::string(40000, 'b'))));
}

struct RoundTrip {
  ProxyAddresses sent;
  std::string read;  // the pair a receiver reads back
};

// What encode writes, parse reads back: the addresses (a dual-stack listener's mapped
// IPv4 pair as IPv4), the TLVs, the length, and nothing of what follows.
TEST(EncodeProxyHeader, RoundTripsThroughTheParser) {
  const std::vector<RoundTrip> cases = {
      {{v4("127.0.0.1", 40000), v4("127.0.0.2", 443)}, "127.0.0.1:40000 127.0.0.2:443"},
      {{v4("0.0.0.0", 0), v4("255.255.255.255", 65535)}, "0.0.0.0:0 255.255.255.255:65535"},
      {{v6("::1", 1), v6("2001:db8::ff", 2)}, "[::1]:1 [2001:db8::ff]:2"},
      {{v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
        v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535)},
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535 "
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {{v6("::ffff:10.1.2.3", 5000), v6("::ffff:10.9.9.9", 80)}, "10.1.2.3:5000 10.9.9.9:80"},
      {{v4("10.1.2.3", 5000), v6("2001:db8::1", 80)}, "[::ffff:a01:203]:5000 [2001:db8::1]:80"},
      {{v6("::ffff:10.1.2.3", 5000), v6("2001:db8::1", 80)},
       "[::ffff:a01:203]:5000 [2001:db8::1]:80"},
  };
  const ProxyTlvOptions tlvs = tlvOptions("backend.example", "http/1.1", true);
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.read);
    auto binary = encodeProxyV2(c.sent, tlvs);
    ASSERT_TRUE(binary);
    for (const std::string& header : {encodeProxyV1(c.sent), *binary}) {
      // The bytes added after the header stand for client data; the length checked below must not
      // include them.
      auto step = parseProxyHeader(header + "\x16\x03\x01 client bytes", ProxyVersions::kAny);
      ASSERT_TRUE(step) << step.error().text();
      ASSERT_TRUE(std::holds_alternative<ProxyHeader>(*step));
      const ProxyHeader& read = std::get<ProxyHeader>(*step);
      EXPECT_EQ(read.length, header.size());
      EXPECT_EQ(read.command, ProxyCommand::kProxy);
      ASSERT_TRUE(read.addresses);
      EXPECT_EQ(endpointDescription(read.addresses->source) + " " +
                    endpointDescription(read.addresses->destination),
                c.read);
      // The addresses come back as normalizedFamilies makes them, which is not always how they
      // were sent.
      EXPECT_EQ(*read.addresses, normalizedFamilies(c.sent));
      // A version 1 line has no TLVs, so there is nothing to read back.
      if (read.version == 2) {
        ASSERT_TRUE(read.tlv(kProxyTlvAuthority));
        EXPECT_EQ(*read.tlv(kProxyTlvAuthority), tlvs.authority);
        ASSERT_TRUE(read.tlv(kProxyTlvAlpn));
        EXPECT_EQ(*read.tlv(kProxyTlvAlpn), tlvs.alpn);
      }
      // What is written must fit the bounds the parser applies by default, or a receiver using
      // them would refuse it.
      EXPECT_LE(header.size(), read.version == 1 ? kProxyV1MaxLength
                                                 : kProxyV2FixedLength + kProxyV2DefaultMaxLength);
    }
  }
  for (const std::string& header : {encodeProxyV1(std::nullopt), *encodeProxyV2(std::nullopt)}) {
    auto step = parseProxyHeader(header, ProxyVersions::kAny);
    ASSERT_TRUE(step);
    ASSERT_TRUE(std::holds_alternative<ProxyHeader>(*step));
    // Drops the leading v1 or v2, the part in which the two descriptions differ.
    EXPECT_EQ(headerDescription(std::get<ProxyHeader>(*step)).substr(2), " LOCAL");
  }
}

}  // namespace
}  // namespace kelvane
