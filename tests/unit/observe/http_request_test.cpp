/*
 * Feeds raw request bytes to judgeRequest and compares the verdict, first over a table of
 * complete, partial and malformed heads, then at the size limit kMaxRequestHead. Each call gets
 * the whole text received so far, so kIncomplete stands for a head that may still become valid.
 * The two limit tests meet at the same length: an unfinished head of kMaxRequestHead bytes is too
 * large, while a finished one is served.
 */
#include "observe/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

using V = RequestVerdict;

TEST(HttpRequestTest, JudgesRequestHeads) {
  struct Case {
    std::string_view received;
    RequestVerdict verdict;
  };
  // Where several verdicts could fit, the rows fix which one wins: POST with a malformed target is
  // a bad request rather than a wrong method, and OPTIONS on * is a wrong method rather than an
  // unknown path.
  const Case cases[] = {
      // What scrapers and curl send.
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nAccept: text/plain\r\n\r\n", V::kServe},
      {"GET /metrics HTTP/1.0\r\n\r\n", V::kServe},
      {"GET /metrics HTTP/1.1\n\n", V::kServe},
      {"GET /metrics?name[]=up HTTP/1.1\r\n\r\n", V::kServe},
      {"GET http://127.0.0.1:9100/metrics HTTP/1.1\r\n\r\n", V::kServe},
      {"\r\nGET /metrics HTTP/1.1\r\n\r\n", V::kServe},
      {"GET /metrics HTTP/1.1\r\nX-Empty:\r\n\r\n", V::kServe},
      {"GET /metrics HTTP/1.1\r\n\r\nbody the server never reads", V::kServe},
      // Not yet ended.
      {"", V::kIncomplete},
      {"G", V::kIncomplete},
      {"GET /metr", V::kIncomplete},
      {"GET /metrics HTTP/1.1\r", V::kIncomplete},
      {"\r", V::kIncomplete},  // a CRLF before the request line, cut in two
      {"G\r", V::kIncomplete},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", V::kIncomplete},
      // Other paths and methods.
      {"GET / HTTP/1.1\r\n\r\n", V::kNotFound},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", V::kNotFound},
      {"GET /METRICS HTTP/1.1\r\n\r\n", V::kNotFound},
      {"GET http://host HTTP/1.1\r\n\r\n", V::kNotFound},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", V::kMethodNotAllowed},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", V::kMethodNotAllowed},
      {"get /metrics HTTP/1.1\r\n\r\n", V::kMethodNotAllowed},
      {"OPTIONS * HTTP/1.1\r\n\r\n", V::kMethodNotAllowed},
      {"GET /metrics HTTP/2.0\r\n\r\n", V::kVersionNotSupported},
      // Garbage, refused at the first byte that shows it where it can be.
      {"\x16\x03\x01\x02\x00", V::kBadRequest},
      {" GET /metrics HTTP/1.1\r\n\r\n", V::kBadRequest},
      {"GE(T /metrics", V::kBadRequest},
      {"garbage\r\n\r\n", V::kBadRequest},
      {"GET /metrics\r\n\r\n", V::kBadRequest},
      {"GET /metrics HTTP/1.1 extra\r\n\r\n", V::kBadRequest},
      {"GET  /metrics HTTP/1.1\r\n\r\n", V::kBadRequest},
      {"GET metrics HTTP/1.1\r\n\r\n", V::kBadRequest},
      {"GET /met\x01rics HTTP/1.1\r\n\r\n", V::kBadRequest},
      {"GET /metrics HTTP/0.9\r\n\r\n", V::kBadRequest},
      {"GET /metrics HTTP/1.10\r\n\r\n", V::kBadRequest},
      {"GET /metrics http/1.1\r\n\r\n", V::kBadRequest},
      {"GET /metrics HTTP/1.1\rX\r\n\r\n", V::kBadRequest},
      {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", V::kBadRequest},
      {"GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", V::kBadRequest},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", V::kBadRequest},
      {"GET /metrics HTTP/1.1\r\n: empty name\r\n\r\n", V::kBadRequest},
      {"POST garbage HTTP/1.1\r\n\r\n", V::kBadRequest},
  };
  for (const Case& c : cases) {
    // The received text is printed on failure because the rows have no names.
    EXPECT_EQ(judgeRequest(c.received), c.verdict) << c.received;
  }
}

TEST(HttpRequestTest, AHeadThatNeverEndsIsTooLargeAtTheLimit) {
  std::string head = "GET /metrics HTTP/1.1\r\n";
  while (head.size() < kMaxRequestHead - 1) head += "X-Pad: " + std::string(64, 'a') + "\r\n";
  // The loop adds lines of 73 bytes and may pass the target; cutting back leaves one byte less
  // than the limit, with no blank line to end the head.
  head.resize(kMaxRequestHead - 1);
  EXPECT_EQ(judgeRequest(head), V::kIncomplete);
  head += 'a';
  // The limit is now full, and no later byte could end the head within it.
  EXPECT_EQ(judgeRequest(head), V::kHeadTooLarge);
  // A longer text is judged by its first kMaxRequestHead bytes.
  EXPECT_EQ(judgeRequest(head + "\r\n\r\n"), V::kHeadTooLarge);
  // The limit also holds inside the request line, before any line end has come.
  EXPECT_EQ(judgeRequest("GET /" + std::string(kMaxRequestHead, 'm')), V::kHeadTooLarge);
}

TEST(HttpRequestTest, AHeadJustWithinTheLimitIsServed) {
  std::string head = "GET /metrics HTTP/1.1\r\nX-Pad: ";
  // The head holds 30 bytes here and 4 are kept for the closing CRLFs, so the padding is
  // kMaxRequestHead - 34 and the sum is the limit itself.
  head += std::string(kMaxRequestHead - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kMaxRequestHead);
  EXPECT_EQ(judgeRequest(head), V::kServe);
}

}  // namespace
}  // namespace kelvane
