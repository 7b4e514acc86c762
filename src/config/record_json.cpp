/*
 * Converts configuration records to and from JSON, driven by one table per record: the visitFields
 * overloads, which hand each member's key and a reference to it to the callable they are given.
 * Decoding parses the text into a value tree and walks it, storing into the record in place;
 * Writer and DebugWriter walk the record to produce text, and recordFields lists the keys. A
 * member added to a table is therefore decoded, written and listed together, at its place in the
 * table. Decoding and JSON writing stop at the first error and name the field by a path such as
 * tunnels[0].listen.port.
 */
#include "config/record_json.h"

#include <concepts>
#include <type_traits>

#include "config/json_value.h"

namespace kelvane {
namespace {

// Marks the members that loading fills in, which the display form leaves out.
constexpr bool kLoaded = true;

// Each record's members in field order, for decoding and writing alike.
template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, CertKeyPair>
void visitFields(R& r, V&& v) {
  v("cert", r.CertFile);
  v("key", r.KeyFile);
  // The kLoaded mark matters only to the display form. Decoding ignores it, so a text that carries
  // this key fills the member like any other, and encodeConfig writes it back.
  v("cert_pem", r.CertPem, kLoaded);
  v("key_pem", r.KeyPem, kLoaded);
  v("passphrase", r.Passphrase);
}

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, CertItem>
void visitFields(R& r, V&& v) {
  v("cert", r.CertFile);
  v("cert_pem", r.CertPem, kLoaded);
}

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, TCPListen>
void visitFields(R& r, V&& v) {
  v("address", r.Addr);
  v("port", r.Port);
  v("certs", r.Certs);
  v("client-auth", r.ClientAuth);
  v("client-verify", r.ClientVerify);
  v("ca", r.CACerts);
  v("ca_pem", r.CADatas, kLoaded);
  v("custom", r.Custom);
  v("handshake-timeout", r.HandshakeTimeout);
  v("idle-timeout", r.IdleTimeout);
  v("max-connections", r.MaxConnections);
  v("keepalive", r.Keepalive);
  v("proxy-protocol", r.ProxyProtocol);
  v("ticket-keys", r.TicketKeys);
  v("ticket_keys_data", r.TicketKeysData, kLoaded);
  v("unix-mode", r.UnixMode);
  v("dial-after-handshake", r.DialAfterHandshake);
}

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, TCPConnect>
void visitFields(R& r, V&& v) {
  v("address", r.Addr);
  v("port", r.Port);
  v("timeout", r.Timeout);
  v("tls", r.ConnectTLS);
  v("server-name", r.ServerName);
  v("certs", r.Certs);
  v("server-verify", r.ServerVerify);
  v("ca", r.CACerts);
  v("ca_pem", r.CADatas, kLoaded);
  v("custom", r.Custom);
  v("keepalive", r.Keepalive);
  v("proxy-protocol", r.ProxyProtocol);
  v("proxy-protocol-tlvs", r.ProxyProtocolTlvs);
}

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Tunnel>
void visitFields(R& r, V&& v) {
  v("listen", r.Listen);
  v("connect", r.Connect);
}

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Config>
void visitFields(R& r, V&& v) {
  v("user", r.User);
  v("group", r.Group);
  v("tunnels", r.Tunnels);
  v("log-connections", r.LogConnections);
  v("metrics", r.Metrics);
  v("control", r.Control);
  v("drain-timeout", r.DrainTimeout);
  // Marked as loaded so that the display form omits it even when it is set; encodeConfig still
  // writes it then.
  v("takeover", r.Takeover, kLoaded);
}

template <typename T>
concept Record = requires(T& r) {
  // Satisfied by the types that have a visitFields overload above, which keeps strings, lists and
  // settings out of the record overloads. A visitor needs the defaulted third parameter because
  // the tables call it with two or with three arguments.
  visitFields(r, [](const char*, auto&, bool = false) {});
};

// Whether a member is written: an extension only once set.
template <typename T>
bool isWritten(const T&) {
  return true;
}
template <typename T>
bool isWritten(const Extension<T>& field) {
  return field.has_value();
}
template <int32_t Min, int32_t Max>
bool isWritten(const BoundedInt<Min, Max>& field) {
  return field.has_value();
}

// Folds only A to Z and does not depend on the locale; bytes outside ASCII have to be identical.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Numbers are quoted in the message, integers being rebuilt from sign and magnitude. A text is
// named by its kind alone, so its content does not get into the message.
Error typeError(const JsonValue& value, const std::string& where, const char* type) {
  std::string what = value.kindName();
  if (value.kind == JsonValue::Kind::kNumber) what += " " + value.text;
  if (value.kind == JsonValue::Kind::kInteger) {
    what += value.negative ? " -" : " ";
    what += std::to_string(value.magnitude);
  }
  return Error("json: cannot decode " + what + " into " + where + " of type " + type);
}

Status decodeValue(const JsonValue& value, std::string& field, const std::string& where) {
  if (value.kind == JsonValue::Kind::kNull) return {};
  if (value.kind != JsonValue::Kind::kString) return fail(typeError(value, where, "string"));
  field = value.text;
  return {};
}

Status decodeValue(const JsonValue& value, int32_t& field, const std::string& where) {
  if (value.kind == JsonValue::Kind::kNull) return {};
  if (value.kind != JsonValue::Kind::kInteger) return fail(typeError(value, where, "int32"));
  // The negative range reaches one further than the positive: -2147483648 has the magnitude 2^31
  // and is accepted, while 2147483648 exceeds 2^31 - 1 and is refused.
  const uint64_t limit = value.negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (value.magnitude > limit) return fail(typeError(value, where, "int32"));
  // The sign is applied in 64 bits because the magnitude 2^31 does not fit an int32_t.
  field = value.negative ? static_cast<int32_t>(-static_cast<int64_t>(value.magnitude))
                         : static_cast<int32_t>(value.magnitude);
  return {};
}

Status decodeValue(const JsonValue& value, bool& field, const std::string& where) {
  if (value.kind == JsonValue::Kind::kNull) return {};
  if (value.kind != JsonValue::Kind::kBool) return fail(typeError(value, where, "bool"));
  field = value.boolean;
  return {};
}

// Declared here because the list overload below decodes its record elements through this one,
// whose definition comes after it.
template <Record R>
Status decodeValue(const JsonValue& value, R& record, const std::string& where);

// A setting that is absent stays so under null, as a scalar keeps its value.
template <typename T>
Status decodeSetting(const JsonValue& value, std::optional<T>& field, const std::string& where) {
  if (value.kind == JsonValue::Kind::kNull) return {};
  // Starts from the value already held, and stores the result only after success, so a failed
  // decode leaves the setting as it was.
  T decoded = field.value_or(T{});
  if (Status s = decodeValue(value, decoded, where); !s) return s;
  field = std::move(decoded);
  return {};
}

template <typename T>
Status decodeValue(const JsonValue& value, Extension<T>& field, const std::string& where) {
  return decodeSetting(value, field.value, where);
}

template <int32_t Min, int32_t Max>
Status decodeValue(const JsonValue& value, BoundedInt<Min, Max>& field, const std::string& where) {
  // The range is checked on a copy, so a refused number never reaches the field. For a "keepalive"
  // of 0 in the first tunnel's listen side the message is "json: tunnels[0].listen.keepalive is 0,
  // not from 1 to 86400". Null on an absent setting leaves the copy empty and skips the check.
  std::optional<int32_t> decoded = field.value;
  if (Status s = decodeSetting(value, decoded, where); !s) return s;
  if (decoded && (*decoded < Min || *decoded > Max)) {
    return fail("json: " + where + " is " + std::to_string(*decoded) + ", not from " +
                std::to_string(Min) + " to " + std::to_string(Max));
  }
  field.value = decoded;
  return {};
}

// A list is decoded element by element over what it held, then cut to the new
// length, so that a repeated key merges its records with the earlier ones.
template <typename T>
Status decodeValue(const JsonValue& value, OptionalList<T>& field, const std::string& where) {
  if (value.kind == JsonValue::Kind::kNull) {
    field.reset();
    return {};
  }
  if (value.kind != JsonValue::Kind::kArray) return fail(typeError(value, where, "list"));
  if (!field) field.emplace();
  // New positions begin as default values, and a null element then leaves its position alone:
  // ["a", null] on an absent list gives "a" and an empty text. If an element fails, the list keeps
  // its new length and the elements decoded so far.
  field->resize(value.items.size());
  for (size_t i = 0; i < value.items.size(); ++i) {
    if (Status s = decodeValue(value.items[i], (*field)[i], where + "[" + std::to_string(i) + "]");
        !s) {
      return s;
    }
  }
  return {};
}

template <Record R>
Status decodeValue(const JsonValue& value, R& record, const std::string& where) {
  if (value.kind == JsonValue::Kind::kNull) return {};
  if (value.kind != JsonValue::Kind::kObject) return fail(typeError(value, where, "object"));
  // Members are taken in the order the value tree holds them, and the first failure ends the loop.
  // Those decoded before it stay in the record, so after an error the record may be partly filled.
  for (const auto& [key, member] : value.members) {
    bool matched = false;
    Status status;
    // One pass over the table for a single key. visitFields can't be stopped midway, so `matched`
    // turns the remaining calls into no-ops and keeps a key from filling two members.
    auto tryMatch = [&](bool exact) {
      visitFields(record, [&](const char* name, auto& field, bool = false) {
        if (matched) return;
        if (exact ? key != name : !equalsIgnoringAsciiCase(key, name)) return;
        matched = true;
        status = decodeValue(member, field, where.empty() ? name : where + "." + name);
      });
    };
    // "Address" matches nothing in the exact pass and is found as "address" in the second. A key
    // that neither pass finds leaves `status` at success and is skipped.
    tryMatch(true);
    if (!matched) tryMatch(false);
    if (!status) return status;
  }
  return {};
}

template <typename R>
Status decodeTop(std::string_view text, R& config) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  // Checked here rather than in decodeValue, whose message would name the field by its path, and
  // the path is empty at the top.
  if (parsed->kind != JsonValue::Kind::kNull && parsed->kind != JsonValue::Kind::kObject) {
    return fail(Error(std::string("json: cannot decode ") + parsed->kindName() +
                      " into the configuration, which must be an object"));
  }
  return decodeValue(*parsed, config, "");
}

// Length of the UTF-8 sequence at text[i], or 0 when it is not valid UTF-8.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t length;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out since they could only begin an overlong form of an ASCII character;
  // 0xF5 and above would lie beyond U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF)
    length = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    length = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    length = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses values written with more bytes than they need and values past the last code point: E0
  // 80 80 yields 0, below 0x800, and F4 90 80 80 yields 0x110000.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // UTF-16 surrogates are not characters of their own, so ED A0 80, which yields 0xD800, is
  // invalid.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return length;
}

// Appends to one output string, with the write overload picked by the member's type; `where`
// serves only error messages. After a failed write the output is incomplete and the level may
// still be raised, so the writer must be dropped, as encodeTop does.
class Writer {
 public:
  // `display`: leave out the loaded texts and write U+FFFD for a byte that is
  // not UTF-8 instead of failing.
  Writer(std::string_view indent, bool display = false) : indent_(indent), display_(display) {}

  Status write(const std::string& text, const std::string& where) {
    static const char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      size_t length = utf8SequenceLength(text, i);
      if (length == 0) {
        if (!display_) return fail("json: " + where + " is not valid UTF-8 text");
        out_ += "\ufffd";
        // Moves on by a single byte, so the next one is judged afresh: a text ending in the
        // cut-off sequence E2 80 shows two replacement characters.
        ++i;
        continue;
      }
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The length of 3 is tested first
      // because it guarantees that the two following bytes exist.
      if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
        out_ += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else if (length > 1) {
        out_.append(text, i, length);
      } else if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c == '\n') {
        out_ += "\\n";
      } else if (c == '\r') {
        out_ += "\\r";
      } else if (c == '\t') {
        out_ += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
      } else {
        out_ += static_cast<char>(c);
      }
      i += length;
    }
    out_ += '"';
    return {};
  }

  Status write(int32_t number, const std::string&) {
    out_ += std::to_string(number);
    return {};
  }

  Status write(bool flag, const std::string&) {
    out_ += flag ? "true" : "false";
    return {};
  }

  // Only set extensions reach here (isWritten).
  template <typename T>
  Status write(const Extension<T>& field, const std::string& where) {
    return write(*field, where);
  }
  template <int32_t Min, int32_t Max>
  Status write(const BoundedInt<Min, Max>& field, const std::string& where) {
    return write(*field.value, where);
  }

  template <typename T>
  Status write(const OptionalList<T>& list, const std::string& where) {
    // Absent and empty are written differently so that decoding the text restores the same state.
    if (!list) {
      out_ += "null";
      return {};
    }
    if (list->empty()) {
      out_ += "[]";
      return {};
    }
    out_ += '[';
    ++level_;
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out_ += ',';
      newline();
      if (Status s = write((*list)[i], where + "[" + std::to_string(i) + "]"); !s) {
        return s;
      }
    }
    // Lowered before the line break so that the closing bracket lines up with the line that opened
    // the list; records do the same.
    --level_;
    newline();
    out_ += ']';
    return {};
  }

  template <Record R>
  Status write(const R& record, const std::string& where) {
    out_ += '{';
    ++level_;
    bool first = true;
    Status status;
    visitFields(record, [&](const char* name, const auto& field, bool loaded = false) {
      // Skipped members return before `first` is touched, so they leave no stray comma. Once a
      // member has failed, the remaining calls do nothing, and the status is returned after the
      // visit.
      if (!status || (loaded && display_) || !isWritten(field)) return;
      if (!first) out_ += ',';
      first = false;
      newline();
      out_ += '"';
      out_ += name;
      out_ += "\": ";
      status = write(field, where.empty() ? name : where + "." + name);
    });
    if (!status) return status;
    --level_;
    newline();
    out_ += '}';
    return {};
  }

  // Moves the text out, so it is to be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  void newline() {
    out_ += '\n';
    for (int i = 0; i < level_; ++i) out_ += indent_;
  }

  // A view, not a copy: the caller's indent text must outlive the writer.
  std::string_view indent_;
  bool display_;
  int level_ = 0;
  std::string out_;
};

template <typename R>
Result<std::string> encodeTop(const R& config, std::string_view indent) {
  Writer writer(indent);
  if (Status s = writer.write(config, ""); !s) return fail(s.error());
  return writer.take();
}

// The fields of a record with their names, for the fallback form of String.
class DebugWriter {
 public:
  // Copies the bytes without quotes, escapes or a UTF-8 check, which is why this form can't fail
  // where the JSON form does. It is for reading only and can't be decoded again.
  void write(const std::string& text) { out_ += text; }
  void write(int32_t number) { out_ += std::to_string(number); }
  void write(bool flag) { out_ += flag ? "true" : "false"; }
  template <typename T>
  void write(const Extension<T>& field) {
    write(*field);
  }
  template <int32_t Min, int32_t Max>
  void write(const BoundedInt<Min, Max>& field) {
    write(*field.value);
  }
  template <typename T>
  void write(const OptionalList<T>& list) {
    // An absent list looks the same as an empty one here, unlike in the JSON form.
    out_ += '[';
    if (list) {
      for (size_t i = 0; i < list->size(); ++i) {
        if (i > 0) out_ += ' ';
        write((*list)[i]);
      }
    }
    out_ += ']';
  }
  template <Record R>
  void write(const R& record) {
    out_ += '{';
    bool first = true;
    // Ignores the loaded mark, so those members appear as well. A pair with only its two paths set
    // reads {cert:a.pem key:b.pem cert_pem: key_pem: passphrase:}.
    visitFields(record, [&](const char* name, const auto& field, bool = false) {
      if (!isWritten(field)) return;
      if (!first) out_ += ' ';
      first = false;
      out_ += name;
      out_ += ':';
      write(field);
    });
    out_ += '}';
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

Status decodeConfig(std::string_view text, Config& config) { return decodeTop(text, config); }

Result<std::string> encodeConfig(const Config& config, std::string_view indent) {
  return encodeTop(config, indent);
}

std::string encodeConfigForDisplay(const Config& config) {
  Writer writer("    ", true);
  // A display writer replaces what it cannot encode instead of failing.
  (void)writer.write(config, "");
  return writer.take();
}

std::string configString(const Config& config) {
  if (auto text = encodeConfig(config, "    ")) return *text;
  DebugWriter writer;
  writer.write(config);
  return writer.take();
}

namespace {

// Maps a member's type to the record it holds. Lists of texts, settings and scalars end up as
// kNone. A new record type needs a branch here and a case in recordFields, or its nested keys
// won't be listed.
template <typename T>
constexpr RecordKind kindOf() {
  if constexpr (std::same_as<T, Tunnel> || std::same_as<T, OptionalList<Tunnel>>) {
    return RecordKind::kTunnel;
  } else if constexpr (std::same_as<T, TCPListen>) {
    return RecordKind::kListen;
  } else if constexpr (std::same_as<T, TCPConnect>) {
    return RecordKind::kConnect;
  } else if constexpr (std::same_as<T, OptionalList<CertKeyPair>>) {
    return RecordKind::kCertKeyPair;
  } else if constexpr (std::same_as<T, OptionalList<CertItem>>) {
    return RecordKind::kCertItem;
  } else {
    return RecordKind::kNone;
  }
}

template <typename R>
std::vector<RecordField> fieldsOf() {
  std::vector<RecordField> fields;
  // A default record is enough, since only the keys and the member types are used and not the
  // values.
  R record;
  visitFields(record, [&](const char* key, auto& field, bool = false) {
    // decltype gives a reference type here, which would match no branch of kindOf unless it is
    // stripped first.
    fields.push_back({key, kindOf<std::remove_cvref_t<decltype(field)>>()});
  });
  return fields;
}

}  // namespace

std::vector<RecordField> recordFields(RecordKind kind) {
  switch (kind) {
    case RecordKind::kConfig:
      return fieldsOf<Config>();
    case RecordKind::kTunnel:
      return fieldsOf<Tunnel>();
    case RecordKind::kListen:
      return fieldsOf<TCPListen>();
    case RecordKind::kConnect:
      return fieldsOf<TCPConnect>();
    case RecordKind::kCertKeyPair:
      return fieldsOf<CertKeyPair>();
    case RecordKind::kCertItem:
      return fieldsOf<CertItem>();
    case RecordKind::kNone:
      break;
  }
  return {};
}

}  // namespace kelvane
