#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kelvane {

struct JsonMember;

// A parsed JSON value that keeps member order and repeated keys, which the
// configuration's decoding rules depend on.
struct JsonValue {
  enum class Kind { kNull, kBool, kInteger, kNumber, kString, kArray, kObject };

  // The texts may be keys or pass phrases: each is wiped when its value goes,
  // also when a growing vector moves it (a short text stays inside the old copy).
  JsonValue() = default;
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  ~JsonValue();

  Kind kind = Kind::kNull;
  bool boolean = false;
  // kInteger: a whole number that fits 64 bits; `negative` tells how to read it.
  bool negative = false;
  uint64_t magnitude = 0;
  // kString: the decoded text; kNumber: the number as written.
  std::string text;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;

  // "string", "number", "object", ... for error texts.
  const char* kindName() const;
};

// One member of an object, in the order written.
struct JsonMember {
  std::string key;
  JsonValue value;
};

// Nesting deeper than this is refused rather than followed.
inline constexpr int kMaxJsonDepth = 256;

// Parses exactly one JSON value with nothing but white space after it.
Result<JsonValue> parseJson(std::string_view text);

}  // namespace kelvane
