#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/records.h"

namespace kelvane {

// Decodes one JSON text (an object, or null which changes nothing) into a
// record in place: keys match fields exactly first, then ignoring ASCII case;
// unknown keys are ignored; a repeated key is decoded over the earlier value;
// null leaves texts, numbers, flags and records as they were and makes a list
// absent; integers must be whole and fit 32 bits.
Status decodeConfig(std::string_view text, Config& config);

// The record as indented JSON: members in field order, `indent` per level, an
// absent list as null, an empty one as [], no final newline. Strings escape
// quote, backslash, control characters, "<", ">", "&", U+2028 and U+2029. A
// text that is not valid UTF-8 cannot be carried and is an error naming the field.
Result<std::string> encodeConfig(const Config& config, std::string_view indent);

// The display form: four spaces per level, without the texts that loading
// fills in; a text that is not valid UTF-8 shows U+FFFD for each bad byte.
std::string encodeConfigForDisplay(const Config& config);

// `String` of the configuration: four spaces per level, or the record's fields
// in a debugging form when it cannot be encoded.
std::string configString(const Config& config);

// The records a configuration nests, for tools that look at its keys.
enum class RecordKind { kNone, kConfig, kTunnel, kListen, kConnect, kCertKeyPair, kCertItem };

// One member a record decodes: its key and the record its value holds (a
// list of records counts as its element), kNone for any other value.
struct RecordField {
  std::string key;
  RecordKind holds;
};

// The members of a record kind in field order; none for kNone.
std::vector<RecordField> recordFields(RecordKind kind);

}  // namespace kelvane
