/*
 * Compares generated metrics text byte by byte with the Prometheus text format. Label values and
 * numbers are tested through the free functions that append to a string, then families, samples
 * and histograms through a PrometheusText, which gathers its output in call order until text() is
 * read. Many expected strings are escaped twice, once for C++ and once for the format.
 */
#include "observe/prometheus_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kelvane {
namespace {

std::string labelValue(std::string_view value) {
  std::string out;
  appendLabelValue(out, value);
  return out;
}

TEST(PrometheusTextTest, EscapesLabelValuesAndReplacesBrokenUtf8) {
  struct Case {
    std::string_view value;
    std::string_view written;
  };
  // Invalid UTF-8 gives one U+FFFD (EF BF BD) for each bad byte, not one for a sequence: the two
  // bytes of the row cut short become two marks, the four past U+10FFFF become four. The last row
  // passes its length of 6, since a string_view made from the literal alone would end at the NUL.
  const Case cases[] = {
      {"<127.0.0.1:8443 -> 127.0.0.1:9000>", "<127.0.0.1:8443 -> 127.0.0.1:9000>"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"CN=Z\xC3\xBCrich", "CN=Z\xC3\xBCrich"},                  // two-byte UTF-8 kept
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // three-byte
      {"\xF0\x9F\x94\x92", "\xF0\x9F\x94\x92"},                  // four-byte
      {"a\x80z", "a\xEF\xBF\xBDz"},                              // stray continuation byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xE6\x97", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short at the end
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xFF\"", "\xEF\xBF\xBD\\\""},  // bad byte before an escape
      {std::string_view("nul\0in", 6), std::string_view("nul\0in", 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(labelValue(c.value), c.written) << c.value;
}

TEST(PrometheusTextTest, WritesValuesAsTheFormatReadsThem) {
  struct Case {
    double value;
    std::string_view written;
  };
  // Large whole numbers keep all their digits, as 1767225600 shows, while 0.0005 comes out with an
  // exponent.
  const Case cases[] = {
      {0, "0"},           {1.5, "1.5"},        {0.0005, "5e-04"}, {1767225600, "1767225600"},
      {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

TEST(PrometheusTextTest, WritesFamilyHeadersAndSamples) {
  PrometheusText page;
  page.family("x_total", "counter", "Counts a\\b\nand more.");
  const Label labels[] = {{"tunnel", "t\"1"}, {"outcome", "closed"}};
  // The largest uint64_t, which a double cannot hold exactly, must be written digit for digit.
  page.sample("x_total", labels, uint64_t{18446744073709551615u});
  page.sample("x_total", {}, int64_t{-3});
  page.sample("y", {}, 2.5);
  EXPECT_EQ(page.text(),
            "# HELP x_total Counts a\\\\b\\nand more.\n"
            "# TYPE x_total counter\n"
            "x_total{tunnel=\"t\\\"1\",outcome=\"closed\"} 18446744073709551615\n"
            "x_total -3\n"
            "y 2.5\n");
}

TEST(PrometheusTextTest, HistogramBucketsAreCumulativeAndEndWithInf) {
  PrometheusText page;
  const Label labels[] = {{"tunnel", "t"}};
  // In le the bound 0.0005 is written as a plain decimal, unlike the 5e-04 of appendValue.
  const double bounds[] = {0.0005, 0.1, 1};
  // One count more than there are bounds, the last for values past 1. Running sums of 1, 2, 0 and
  // 4 give 1, 3, 3 and 7, and the last is also the _count.
  const uint64_t counts[] = {1, 2, 0, 4};
  page.histogram("d_seconds", labels, bounds, counts, 12.25);
  EXPECT_EQ(page.text(),
            "d_seconds_bucket{tunnel=\"t\",le=\"0.0005\"} 1\n"
            "d_seconds_bucket{tunnel=\"t\",le=\"0.1\"} 3\n"
            "d_seconds_bucket{tunnel=\"t\",le=\"1\"} 3\n"
            "d_seconds_bucket{tunnel=\"t\",le=\"+Inf\"} 7\n"
            "d_seconds_sum{tunnel=\"t\"} 12.25\n"
            "d_seconds_count{tunnel=\"t\"} 7\n");
}

TEST(PrometheusTextTest, HistogramWithoutLabelsStillLabelsItsBuckets) {
  PrometheusText page;
  const double bounds[] = {1};
  // Without labels le stands alone in the braces, and the sum and count lines have none. Empty
  // buckets are still written.
  const uint64_t counts[] = {0, 0};
  page.histogram("d", {}, bounds, counts, 0);
  EXPECT_EQ(page.text(),
            "d_bucket{le=\"1\"} 0\n"
            "d_bucket{le=\"+Inf\"} 0\n"
            "d_sum 0\n"
            "d_count 0\n");
}

}  // namespace
}  // namespace kelvane
