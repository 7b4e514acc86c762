#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// One "Name: value" line of a PEM block's header section.
struct PemHeader {
  std::string name;
  std::string value;
};

// A decoded PEM block: the TYPE of "-----BEGIN TYPE-----", its headers in the
// order written, and the bytes of its base64 body.
struct PemBlock {
  std::string type;
  std::vector<PemHeader> headers;
  std::string data;

  // The value of the first header whose name is exactly `name`, or nullptr.
  const std::string* header(std::string_view name) const;
};

struct PemDecoded {
  PemBlock block;
  // The text after the block's END line (and its line break).
  std::string_view rest;
};

// The first well-formed PEM block of `text`, or nullopt when it holds none.
// The rules, line by line ("\n" or "\r\n" line breaks):
// - A block opens with a line "-----BEGIN TYPE-----" (TYPE not empty) at the
//   start of a line; anything before it is skipped.
// - When the first line after it holds a ":", the lines up to the next blank
//   line are headers "Name: value" (name and value trimmed); a line starting with
//   a blank continues the value above it. At most 16 such lines, continuations
//   included; a longer section is malformed.
// - The body is base64 (padded to whole groups of four; blanks, tabs and blank
//   lines ignored) up to the line "-----END TYPE-----" with the same TYPE.
// - A block that breaks any of these rules (a header line without ":", a bad
//   base64 character or group, a missing or different END line) is not a block:
//   the search goes on with the line after its BEGIN line.
std::optional<PemDecoded> pemDecode(std::string_view text);

// The block as PEM text: BEGIN line, headers in order followed by a blank line
// when there are any, base64 in lines of 64 characters, END line, each line
// ending in "\n". The result is allocated once at its final size, so a secret
// body leaves no copies behind in freed memory.
std::string pemEncode(const PemBlock& block);

}  // namespace kelvane
