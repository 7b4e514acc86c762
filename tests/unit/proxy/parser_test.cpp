/*
 * Tests parseProxyHeader over both versions of the PROXY protocol header. A call takes all bytes
 * received so far and gives an error, a ProxyNeedMore with the number of bytes to read next, or a
 * finished ProxyHeader with its length. Small builders put version 2 headers together byte by
 * byte, and the tables kValid and kInvalid pair headers with the expected description or error
 * text. The valid table is run both complete and in pieces, because a reader must not take bytes
 * that belong to the stream behind the header.
 */
#include "proxy/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "proxy/crc32c.h"
#include "proxy/proxy_test_support.h"

namespace kelvane {
namespace {

using testing::headerDescription;

// A version 2 header: the signature, the version/command and family bytes, the length of
// `body` and `body`.
std::string v2(uint8_t versionCommand, uint8_t family, const std::string& body) {
  // The arguments go in unchecked, so that tests can build headers with a bad version, family or
  // body.
  std::string out(kProxyV2Signature);
  out += static_cast<char>(versionCommand);
  out += static_cast<char>(family);
  // The length is written in 16 bits, high byte first: a body of 2049 bytes gives 0x08 0x01. A
  // body over 65535 bytes would not fit.
  out += static_cast<char>(body.size() >> 8);
  out += static_cast<char>(body.size() & 0xff);
  return out + body;
}

std::string tlv(uint8_t type, const std::string& value) {
  // One type byte, two length bytes with the high one first, then the value: type 1 with "h2"
  // gives 01 00 02 68 32. The braces make a string of exactly three characters, NUL bytes
  // included.
  return std::string{static_cast<char>(type), static_cast<char>(value.size() >> 8),
                     static_cast<char>(value.size() & 0xff)} +
         value;
}

// 1.2.3.4:4660 -> 5.6.7.8:80
const std::string kTcp4Block("\x01\x02\x03\x04\x05\x06\x07\x08\x12\x34\x00\x50", 12);
// [2001:db8::1]:1 -> [::1]:65535
const std::string kTcp6Block(
    "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01"
    "\x00\x01\xff\xff",
    36);

// A TCP4 header whose declared length is exactly `declared` (at least 15), padded with a
// NOOP TLV.
std::string tcp4WithLength(size_t declared) {
  // Of the declared bytes 12 are addresses and 3 the TLV's own header, so 40 leaves 25 for the
  // padding. Below 15 the unsigned subtraction would wrap. The byte 0x21 is version 2 with the
  // PROXY command, and 0x11 is TCP over IPv4.
  return v2(0x21, 0x11, kTcp4Block + tlv(0x04, std::string(declared - 12 - 3, 'n')));
}

// The same header with a correct CRC32C TLV after an authority.
std::string tcp4WithChecksum() {
  // The checksum goes in as four zero bytes first, since it is computed over the header with its
  // own field at zero. Its TLV has to stay last, because the loop below writes to the last four
  // bytes.
  std::string header = v2(0x21, 0x11,
                          kTcp4Block + tlv(kProxyTlvAuthority, "a.example") +
                              tlv(kProxyTlvCrc32c, std::string(4, '\0')));
  const uint32_t crc = crc32c(header);
  // Shifts of 24, 16, 8 and 0 store the highest byte first.
  for (int i = 0; i < 4; ++i)
    header[header.size() - 4 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return header;
}

// 14 characters up to the first address, two addresses of 39 with a space after each, 11 for the
// ports and 2 for the CRLF make 107, the most a version 1 line may have.
const std::string kLongestV1 =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

struct ValidCase {
  std::string header;
  // Text in the form headerDescription gives: version and command, then for PROXY the two
  // endpoints and the TLVs in the order they arrived.
  std::string expected;
};

// The rows are built at program start, in the order of definition within a source file, so the
// address blocks and kLongestV1 that they use must stay above this table.
const std::vector<ValidCase> kValid = {
    {"PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n",
     "v1 PROXY 192.168.0.1:56324 192.168.0.11:443"},
    {"PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", "v1 PROXY 0.0.0.0:0 255.255.255.255:65535"},
    {"PROXY TCP6 2001:db8::1 ::1 1 2\r\n", "v1 PROXY [2001:db8::1]:1 [::1]:2"},
    {"PROXY TCP6 FFFF:ffff:0000:0:0:0:0:0001 :: 10 20\r\n", "v1 PROXY [ffff:ffff::1]:10 [::]:20"},
    {"PROXY TCP6 ::ffff:192.0.2.1 ::ffff:192.0.2.2 80 81\r\n",
     "v1 PROXY [::ffff:c000:201]:80 [::ffff:c000:202]:81"},
    {"PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
     "65535 65535\r\n",
     "v1 PROXY [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535 "
     "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
    {"PROXY UNKNOWN\r\n", "v1 LOCAL"},
    {"PROXY UNKNOWN whatever the sender\tputs here\r\n", "v1 LOCAL"},
    {kLongestV1, "v1 LOCAL"},
    {v2(0x21, 0x11, kTcp4Block), "v2 PROXY 1.2.3.4:4660 5.6.7.8:80"},
    {v2(0x21, 0x21, kTcp6Block), "v2 PROXY [2001:db8::1]:1 [::1]:65535"},
    {v2(0x21, 0x11,
        kTcp4Block + tlv(kProxyTlvAuthority, "www.example.com") + tlv(kProxyTlvAlpn, "h2") +
            tlv(0x04, "")),
     "v2 PROXY 1.2.3.4:4660 5.6.7.8:80 tlv2=www.example.com tlv1=h2 tlv4="},
    {v2(0x20, 0x00, ""), "v2 LOCAL"},
    // LOCAL discards its block whatever the family byte says.
    {v2(0x20, 0x11, kTcp4Block), "v2 LOCAL"},
    {v2(0x20, 0xff, "abc"), "v2 LOCAL"},
    {tcp4WithLength(kProxyV2DefaultMaxLength),
     "v2 PROXY 1.2.3.4:4660 5.6.7.8:80 tlv4=" + std::string(kProxyV2DefaultMaxLength - 15, 'n')},
};

// Uses ADD_FAILURE because ASSERT needs a function that returns void. On an error or an unfinished
// header the test is marked as failed and an empty header is returned, so the caller can go on
// without a check of its own.
ProxyHeader parsedHeader(const std::string& bytes, ProxyVersions accept = ProxyVersions::kAny) {
  auto step = parseProxyHeader(bytes, accept);
  if (!step) ADD_FAILURE() << step.error().text();
  if (!step || !std::holds_alternative<ProxyHeader>(*step)) {
    ADD_FAILURE() << "not complete: " << bytes.size() << " bytes";
    return {};
  }
  return std::get<ProxyHeader>(*step);
}

TEST(ParseProxyHeader, ReadsValidHeadersOfBothVersionsAndStopsAtTheirEnd) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.expected);
    // More bytes follow at once, as they may on a connection; the length must stop before them.
    const std::string stream = c.header + "GET / HTTP/1.1\r\n\r\n";
    ProxyHeader header = parsedHeader(stream);
    EXPECT_EQ(headerDescription(header), c.expected);
    EXPECT_EQ(header.length, c.header.size());
    // The version 2 signature begins with a CR, so the first character is enough to tell the
    // versions apart. Accepting just the header's own version must give the same result as
    // accepting both.
    const ProxyVersions own = c.header[0] == 'P' ? ProxyVersions::kV1 : ProxyVersions::kV2;
    EXPECT_EQ(headerDescription(parsedHeader(c.header, own)), c.expected);
  }
}

// Every prefix of a header asks for more, never for a byte past the header, and reading
// exactly what it asks for lands on the header's end.
TEST(ParseProxyHeader, FedInPiecesAsksForNoByteBeyondTheHeader) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.expected);
    // Starts with the empty input and stops one byte short of the full size, where the header
    // would be complete.
    for (size_t size = 0; size < c.header.size(); ++size) {
      auto step = parseProxyHeader(c.header.substr(0, size), ProxyVersions::kAny);
      ASSERT_TRUE(step) << size << ": " << step.error().text();
      ASSERT_TRUE(std::holds_alternative<ProxyNeedMore>(*step)) << size;
      const size_t wanted = std::get<ProxyNeedMore>(*step).wanted;
      // A request for 0 bytes would leave a reader without progress.
      EXPECT_GE(wanted, 1u);
      // Reading further would take bytes of the stream behind the header.
      EXPECT_LE(size + wanted, c.header.size()) << size;
    }
    const std::string stream = c.header + "tail";
    size_t received = 0;
    // Plays a reader that follows wanted each time. For "PROXY UNKNOWN\r\n" the first answer is
    // 15, which is already the whole header. The limit of 200 rounds keeps a parser that does not
    // finish from hanging the test.
    for (int reads = 0; reads < 200; ++reads) {
      auto step = parseProxyHeader(stream.substr(0, received), ProxyVersions::kAny);
      ASSERT_TRUE(step);
      if (auto* more = std::get_if<ProxyNeedMore>(&*step)) {
        received += more->wanted;
        ASSERT_LE(received, c.header.size());
        continue;
      }
      // The requests must add up to the header's end exactly, although the tail was there to be
      // read.
      EXPECT_EQ(received, c.header.size());
      EXPECT_EQ(std::get<ProxyHeader>(*step).length, c.header.size());
      break;
    }
  }
}

TEST(ParseProxyHeader, ChecksAVersion2Checksum) {
  const std::string good = tcp4WithChecksum();
  ProxyHeader header = parsedHeader(good);
  ASSERT_EQ(header.tlvs.size(), 2u);
  // The checksum stays in the list as a TLV of its own, after the authority.
  EXPECT_EQ(header.tlvs[1].type, kProxyTlvCrc32c);
  std::string corrupted = good;
  corrupted[20] ^= 1;  // a bit of the destination address
  auto step = parseProxyHeader(corrupted, ProxyVersions::kAny);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().text(), "PROXY v2 header: CRC32C checksum does not match");
}

struct InvalidCase {
  std::string header;
  // The versions the caller allows. The same bytes can fail for another reason under another
  // value, as the two GET rows show.
  ProxyVersions accept;
  std::string reason;
};

// The three long UNKNOWN rows are counted against the limit of 107: 14 + 92 + 2 is 108; 14 + 93 is
// 107 with no line end; 14 + 92 is 106, where a CRLF could end no earlier than at 108. The rows
// with a TLV past the end keep the outer length right, so the error lies inside the block: the
// first four bytes of an h2 TLV hold one byte of the two it declares.
const std::vector<InvalidCase> kInvalid = {
    {"GET / HTTP/1.1\r\n", ProxyVersions::kAny, "PROXY header: neither version 1 nor version 2"},
    {"GET / HTTP/1.1\r\n", ProxyVersions::kV1, "PROXY v1 header: no \"PROXY \" signature"},
    {"proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyVersions::kV1,
     "PROXY v1 header: no \"PROXY \" signature"},
    {"PROXY\tTCP4", ProxyVersions::kAny, "PROXY v1 header: no \"PROXY \" signature"},
    {"PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", ProxyVersions::kAny,
     "PROXY v1 header: unknown protocol"},
    {"PROXY UNKNOWNX\r\n", ProxyVersions::kAny, "PROXY v1 header: unknown protocol"},
    {"PROXY TCP4\r\n", ProxyVersions::kAny, "PROXY v1 header: no addresses after TCP4"},
    {"PROXY TCP4 1.2.3.4 5.6.7.8 1 65536\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad destination port"},
    {"PROXY TCP4 1.2.3.4 5.6.7.8 080 1\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad source port"},
    {"PROXY TCP4 1.2.3.4 5.6.7.8 +1 1\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad source port"},
    {"PROXY TCP4 1.2.3.4 5.6.7.8 1 99999\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad destination port"},
    {"PROXY TCP4 192.168.000.1 5.6.7.8 1 2\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad source address"},
    {"PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad source address"},
    {"PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad source address"},
    {"PROXY TCP4 1.2.3.4. 5.6.7.8 1 2\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad source address"},
    {"PROXY TCP4 1.2.3.4 ::1 1 2\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad destination address"},
    {"PROXY TCP6 1.2.3.4 ::1 1 2\r\n", ProxyVersions::kAny, "PROXY v1 header: bad source address"},
    {"PROXY TCP6 ::1 2001:db8::1::2 1 2\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad destination address"},
    {"PROXY TCP6 ::1 fe80::1%eth0 1 2\r\n", ProxyVersions::kAny,
     "PROXY v1 header: bad destination address"},
    {"PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", ProxyVersions::kAny,
     "PROXY v1 header: fields not separated by one space"},
    {"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", ProxyVersions::kAny,
     "PROXY v1 header: fewer than four address fields"},
    {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", ProxyVersions::kAny,
     "PROXY v1 header: more than four fields"},
    {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", ProxyVersions::kAny,
     "PROXY v1 header: more than four fields"},
    {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", ProxyVersions::kAny, "PROXY v1 header: LF without CR"},
    {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX", ProxyVersions::kAny, "PROXY v1 header: CR without LF"},
    // One byte past the longest line, with its CRLF, and with none.
    {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", ProxyVersions::kAny,
     "PROXY v1 header: no CRLF within 107 bytes"},
    {"PROXY UNKNOWN " + std::string(93, 'x'), ProxyVersions::kAny,
     "PROXY v1 header: no CRLF within 107 bytes"},
    {"PROXY UNKNOWN " + std::string(92, 'x'), ProxyVersions::kAny,
     "PROXY v1 header: no CRLF within 107 bytes"},
    {v2(0x21, 0x11, kTcp4Block), ProxyVersions::kV1,
     "PROXY header: version 2 where only version 1 is accepted"},
    {"PROXY UNKNOWN\r\n", ProxyVersions::kV2,
     "PROXY header: version 1 where only version 2 is accepted"},
    {std::string(kProxyV2Signature.substr(0, 11)) + "\r" + kTcp4Block, ProxyVersions::kV2,
     "PROXY v2 header: wrong signature"},
    {v2(0x11, 0x11, kTcp4Block), ProxyVersions::kAny, "PROXY v2 header: unknown version"},
    {v2(0x31, 0x11, kTcp4Block), ProxyVersions::kAny, "PROXY v2 header: unknown version"},
    {v2(0x22, 0x11, kTcp4Block), ProxyVersions::kAny, "PROXY v2 header: unknown command"},
    {v2(0x2f, 0x00, ""), ProxyVersions::kAny, "PROXY v2 header: unknown command"},
    {v2(0x21, 0x41, kTcp4Block), ProxyVersions::kAny, "PROXY v2 header: unknown address family"},
    {v2(0x21, 0x13, kTcp4Block), ProxyVersions::kAny,
     "PROXY v2 header: unknown transport protocol"},
    {v2(0x21, 0x00, ""), ProxyVersions::kAny,
     "PROXY v2 header: PROXY command without an address family"},
    {v2(0x21, 0x31, std::string(216, 'u')), ProxyVersions::kAny,
     "PROXY v2 header: UNIX addresses on a TCP relay"},
    {v2(0x21, 0x12, kTcp4Block), ProxyVersions::kAny, "PROXY v2 header: not a TCP connection"},
    {v2(0x21, 0x10, kTcp4Block), ProxyVersions::kAny, "PROXY v2 header: not a TCP connection"},
    {v2(0x21, 0x11, kTcp4Block.substr(0, 11)), ProxyVersions::kAny,
     "PROXY v2 header: truncated addresses"},
    {v2(0x21, 0x21, kTcp6Block.substr(0, 35)), ProxyVersions::kAny,
     "PROXY v2 header: truncated addresses"},
    {v2(0x21, 0x21, kTcp4Block), ProxyVersions::kAny, "PROXY v2 header: truncated addresses"},
    {v2(0x21, 0x11, kTcp4Block + tlv(kProxyTlvAlpn, "h2").substr(0, 4)), ProxyVersions::kAny,
     "PROXY v2 header: TLV past the end of the header"},
    {v2(0x21, 0x11, kTcp4Block + std::string("\x01\x00", 2)), ProxyVersions::kAny,
     "PROXY v2 header: TLV past the end of the header"},
    {v2(0x21, 0x11, kTcp4Block + tlv(kProxyTlvCrc32c, "abc")), ProxyVersions::kAny,
     "PROXY v2 header: CRC32C TLV not 4 bytes long"},
    {v2(0x21, 0x11, kTcp4Block + tlv(kProxyTlvCrc32c, "abcd")), ProxyVersions::kAny,
     "PROXY v2 header: CRC32C checksum does not match"},
    // Refused from the fixed part alone: nothing of the declared block has to be read.
    {tcp4WithLength(kProxyV2DefaultMaxLength + 1).substr(0, 16), ProxyVersions::kAny,
     "PROXY v2 header: declared length 2049 passes the bound of 2048"},
    {v2(0x20, 0x00, std::string(65535, 'z')).substr(0, 16), ProxyVersions::kAny,
     "PROXY v2 header: declared length 65535 passes the bound of 2048"},
};

TEST(ParseProxyHeader, RefusesInvalidHeadersWithTheirReason) {
  for (const InvalidCase& c : kInvalid) {
    SCOPED_TRACE(c.header);
    auto step = parseProxyHeader(c.header, c.accept);
    ASSERT_FALSE(step);
    // The whole text is compared, which also fixes which check speaks first when a header breaks
    // several rules: 0x2f without an address family is reported as an unknown command.
    EXPECT_EQ(step.error().text(), c.reason);
  }
}

// A stream that cannot hold a header is refused as soon as it shows, not once a whole line
// or the declared block has arrived.
TEST(ParseProxyHeader, RefusesAsSoonAsTheBytesCannotStartAHeader) {
  // Each prefix stops before a header could be complete, so an answer of ProxyNeedMore is the
  // mistake to catch. The byte 0x11 after the signature names version 1 inside the binary form,
  // and 0x31 names a family that is refused before the length bytes have arrived.
  const struct {
    std::string prefix;
    ProxyVersions accept;
  } cases[] = {
      {"G", ProxyVersions::kAny},
      {"\x16\x03\x01", ProxyVersions::kAny},  // a TLS ClientHello
      {"PROXY X", ProxyVersions::kV1},
      {"PROXY TCP5", ProxyVersions::kAny},
      {"PROXY TCP4 1.2.3.4\n", ProxyVersions::kAny},
      {std::string(kProxyV2Signature) + "\x11", ProxyVersions::kAny},
      {std::string(kProxyV2Signature) + "\x21\x31", ProxyVersions::kAny},
      {std::string("\r\n\r\n\x01"), ProxyVersions::kV2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto step = parseProxyHeader(c.prefix, c.accept);
    // EXPECT lets the remaining prefixes run after a failure.
    EXPECT_FALSE(step);
  }
}

TEST(ParseProxyHeader, HonoursASmallerVersion2Bound) {
  // The bound applies to the declared length, not to the whole header, which has 16 bytes more and
  // so 56 in all. It is inclusive: 40 passes with a bound of 40 and fails with 39.
  const std::string header = tcp4WithLength(40);
  auto step = parseProxyHeader(header, ProxyVersions::kV2, 40);
  ASSERT_TRUE(step);
  EXPECT_TRUE(std::holds_alternative<ProxyHeader>(*step));
  step = parseProxyHeader(header, ProxyVersions::kV2, 39);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().text(), "PROXY v2 header: declared length 40 passes the bound of 39");
}

TEST(ParseProxyHeader, AsksForTheShortestHeaderFirst) {
  // The shortest version 1 header is "PROXY UNKNOWN\r\n" with 15 bytes, and version 2 has a fixed
  // part of 16. When both are accepted the smaller number is asked for, as 16 could already read
  // past a version 1 header.
  const struct {
    ProxyVersions accept;
    size_t wanted;
  } cases[] = {{ProxyVersions::kAny, 15}, {ProxyVersions::kV1, 15}, {ProxyVersions::kV2, 16}};
  for (const auto& c : cases) {
    // Empty input is no error, only a request for the first bytes.
    auto step = parseProxyHeader("", c.accept);
    ASSERT_TRUE(step);
    ASSERT_TRUE(std::holds_alternative<ProxyNeedMore>(*step));
    EXPECT_EQ(std::get<ProxyNeedMore>(*step).wanted, c.wanted);
  }
}

}  // namespace
}  // namespace kelvane
