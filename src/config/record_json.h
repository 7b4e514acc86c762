#pragma once

#include <string>
#include <string_view>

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

}  // namespace kelvane
