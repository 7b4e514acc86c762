/*
 * Appends metric families, samples and histograms to one growing string in the Prometheus text
 * format. Each sample goes through startSample, which writes the name and the escaped labels and
 * ends with a blank; the caller then adds the value and the line feed. Integers are written apart
 * from doubles, so large counts lose no digits. Nothing here checks that family was called before
 * its samples; that order is the caller's to keep.
 */
#include "observe/prometheus_text.h"

#include <charconv>
#include <cmath>

namespace kelvane {
namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it
// does not start with one (a stray continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF, or cut short).
size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t codePoint = 0;
  // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only code points
  // beyond U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // Indexed by sequence length. E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach, so it is refused as overlong.
  constexpr uint32_t kSmallestOf[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallestOf[length]) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  if (codePoint > 0x10FFFF) return 0;
  return length;
}

void appendUnsigned(std::string& out, uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// HELP texts are ours, but the format still wants backslash and line feed escaped.
void appendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// A bucket bound in plain decimals ("0.0005", not "5e-04"), as other exporters
// write them: a query selects a bucket by this text.
void appendBound(std::string& out, double bound) {
  if (!std::isfinite(bound)) {
    appendValue(out, bound);
    return;
  }
  // Fixed notation can be long: the largest double has 309 digits, and the tiniest have over 300
  // zeros after the point.
  char digits[400];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, bound, std::chars_format::fixed).ptr;
  out.append(digits, end);
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const size_t length = utf8SequenceLength(value);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Drops just the one bad byte, so that a good character right after it survives: E2 followed
      // by "A" becomes U+FFFD and "A".
      value.remove_prefix(1);
      continue;
    }
    const char c = value.front();
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(value.substr(0, length));
    }
    value.remove_prefix(length);
  }
}

void appendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  }
}

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendHelp(text_, help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void PrometheusText::startSample(std::string_view name, std::span<const Label> labels,
                                 const Label* extra) {
  text_ += name;
  if (labels.empty() && !extra) {
    text_ += ' ';
    return;
  }
  // The first label is preceded by the opening brace, later ones by a comma.
  char separator = '{';
  const auto add = [&](const Label& label) {
    text_ += separator;
    text_ += label.first;
    text_ += "=\"";
    appendLabelValue(text_, label.second);
    text_ += '"';
    separator = ',';
  };
  for (const Label& label : labels) add(label);
  if (extra) add(*extra);
  text_ += "} ";
}

void PrometheusText::sample(std::string_view name, std::span<const Label> labels, uint64_t value) {
  startSample(name, labels);
  appendUnsigned(text_, value);
  text_ += '\n';
}

void PrometheusText::sample(std::string_view name, std::span<const Label> labels, int64_t value) {
  startSample(name, labels);
  if (value < 0) text_ += '-';
  // Negating in unsigned arithmetic keeps the smallest int64_t defined: its magnitude, 2^63, does
  // not fit the signed type.
  appendUnsigned(text_,
                 value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
  text_ += '\n';
}

void PrometheusText::sample(std::string_view name, std::span<const Label> labels, double value) {
  startSample(name, labels);
  appendValue(text_, value);
  text_ += '\n';
}

void PrometheusText::histogram(std::string_view name, std::span<const Label> labels,
                               std::span<const double> bounds, std::span<const uint64_t> counts,
                               double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  std::string le;
  // Runs once more than there are bounds, for the +Inf bucket.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    // Bounds {1, 5} with counts {2, 3, 1} give buckets 2, 5 and 6, and a _count of 6. Counts
    // missing at the end add nothing.
    if (i < counts.size()) cumulative += counts[i];
    le.clear();
    appendBound(le, i < bounds.size() ? bounds[i] : INFINITY);
    // The label only views le, so le must stay unchanged until startSample has copied it into the
    // page.
    const Label bound{"le", le};
    startSample(bucket, labels, &bound);
    appendUnsigned(text_, cumulative);
    text_ += '\n';
  }
  sample(std::string(name) + "_sum", labels, sum);
  sample(std::string(name) + "_count", labels, cumulative);
}

}  // namespace kelvane
