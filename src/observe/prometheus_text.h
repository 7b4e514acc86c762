#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane {

// One label of a sample: its name (a fixed identifier of ours) and its value
// (any text, escaped when written).
using Label = std::pair<std::string_view, std::string_view>;

// Builds a page of the Prometheus text exposition format (version 0.0.4).
// The caller writes each family's header once, then all of its samples, since
// a family's lines must stand together.
class PrometheusText {
 public:
  // "# HELP" and "# TYPE" lines; `type` is counter, gauge or histogram.
  void family(std::string_view name, std::string_view type, std::string_view help);

  void sample(std::string_view name, std::span<const Label> labels, uint64_t value);
  void sample(std::string_view name, std::span<const Label> labels, int64_t value);
  void sample(std::string_view name, std::span<const Label> labels, double value);

  // The _bucket lines (cumulative, the last one le="+Inf"), _sum and _count of
  // one histogram. `counts[i]` holds the observations in bucket i alone, that
  // is at most `bounds[i]` and above the bound before; the one extra count at
  // the end holds those above every bound.
  void histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void startSample(std::string_view name, std::span<const Label> labels,
                   const Label* extra = nullptr);

  std::string text_;
};

// A label value as the format writes it inside its quotes: backslash, double
// quote and line feed escaped, and any byte that is not part of valid UTF-8
// replaced by U+FFFD, so a certificate's odd subject cannot break the page.
void appendLabelValue(std::string& out, std::string_view value);

// A sample value: integers exactly, others in the shortest form that reads
// back the same, and +Inf, -Inf and NaN by their names in the format.
void appendValue(std::string& out, double value);

}  // namespace kelvane
