/*
 * Turns JSON text into a JsonValue tree as the parser reports each piece, without a library
 * document in between. parseJson runs the parser on a TreeBuilder, whose scalar events go straight
 * to add(), while open() and close() keep the unfinished containers on a stack. Every finished
 * value passes through add(), which hangs it on the innermost open container or makes it the root.
 * A callback that returns false stops the parse, and takeRoot() is reached only after success.
 */
#include "config/json_value.h"

#include <nlohmann/json.hpp>

#include "common/secret.h"

namespace kelvane {
namespace {

// The parser's own texts (its token buffer above all, which grows through a
// whole key text) live in memory that is wiped when it is given back.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretString>;

// Builds a JsonValue tree from the parser's events.
class TreeBuilder : public nlohmann::json_sax<SecretJson> {
 public:
  bool null() override { return add(JsonValue{}); }
  bool boolean(bool value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kBool;
    v.boolean = value;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kInteger;
    v.negative = value < 0;
    // The cast comes before the negation, so the smallest 64-bit value doesn't overflow: -5
    // becomes 2^64 - 5, and 0 minus that wraps to 5.
    v.magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kInteger;
    v.magnitude = value;
    return add(std::move(v));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kNumber;
    // Keeps the spelling, as a double could lose digits; whole numbers too large for 64 bits
    // arrive here too.
    v.text.assign(raw.data(), raw.size());
    return add(std::move(v));
  }
  bool string(string_t& value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::kString;
    v.text.assign(value.data(), value.size());
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JsonValue::Kind::kObject); }
  bool key(string_t& value) override {
    // Waits here until its value is complete. In {"a":{"b":1}} the list holds a, b when 1 arrives;
    // that takes b, and closing the inner object takes a.
    keys_.emplace_back(value.data(), value.size());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::Kind::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t tag = text.find("] "); text.starts_with("[json.exception.") && tag != text.npos) {
      text.erase(0, tag + 2);
    }
    error_ = "invalid JSON: " + text;
    return false;
  }

  const std::string& error() const { return error_; }
  JsonValue takeRoot() { return std::move(root_); }

 private:
  bool open(JsonValue::Kind kind) {
    // Tested before the push, so 256 containers can be open at once and the 257th is refused.
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      error_ = "invalid JSON: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    JsonValue v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    // Taken off the stack first, so that add() sees its parent at the back, or an empty stack for
    // the outermost container.
    JsonValue done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    JsonValue& parent = stack_.back();
    if (parent.kind == JsonValue::Kind::kArray) {
      parent.items.push_back(std::move(value));
    } else {
      parent.members.push_back(JsonMember{std::move(keys_.back()), std::move(value)});
      keys_.pop_back();
    }
    return true;
  }

  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  JsonValue root_;
  std::string error_;
};

}  // namespace

JsonValue::~JsonValue() { wipeString(text); }

const char* JsonValue::kindName() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInteger:
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

Result<JsonValue> parseJson(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    // The JSON parser alone: sax_parse would also build the binary formats'
    // readers, which take std::string for granted.
    auto input = nlohmann::detail::input_adapter(text.begin(), text.end());
    // The last argument of sax_parse asks for the end of input after the value, so "{} x" fails
    // instead of yielding an empty object.
    ok = nlohmann::detail::parser<SecretJson, decltype(input)>(std::move(input), nullptr, true,
                                                               false)
             .sax_parse(&builder, true);
  } catch (const std::exception& ex) {
    return fail(std::string("invalid JSON: ") + ex.what());
  }
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.takeRoot();
}

}  // namespace kelvane
