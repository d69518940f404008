#pragma once

// JSON values of the program: nlohmann's ordered JSON (members keep their
// order; a repeated name keeps its later value), our strict reader and the
// two writers whose exact bytes the wire and the local files depend on.

#include <nlohmann/json.hpp>

#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr int MAX_JSON_DEPTH = 512;

// True when `text` is valid UTF-8 as RFC 3629 defines it (no overlong
// forms, no encoded surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text (brackets inside
// strings do not count), found in one linear pass; it stops counting once
// it exceeds `stop_above`.
int nesting_depth(std::string_view text, int stop_above = INT_MAX);

// Parses one JSON text. Refuses (nullopt): invalid UTF-8, a leading byte
// order mark, malformed JSON, unpaired surrogate escapes, nesting deeper
// than MAX_JSON_DEPTH, numbers that overflow a double. White space around
// the value is allowed. Never throws.
std::optional<Json> parse_json(std::string_view text);

// One-line body writer: ", " between members and elements, ": " after
// names, raw UTF-8, escapes \" \\ \b \f \n \r \t and \u00xx (lower case)
// for other controls, integers as digits, doubles as the shortest text
// that reads back the same, always with a '.' or an exponent.
std::string to_line(const Json& value);
// The same bytes appended to `out`, for writers that put a text together
// from parts: a value, a string (which must be UTF-8) and a double.
void append_line(std::string& out, const Json& value);
void append_string_line(std::string& out, std::string_view text);
void append_number_line(std::string& out, double value);

// File writer: two-space indent, one member or element per line, ": "
// after names, [] and {} for empty containers, no line break after the
// last closing bracket. `eol` separates lines.
std::string to_indented(const Json& value, std::string_view eol);

// The program's rule for empty values: absent (nullptr), null, false, 0,
// "", [] and {} are empty; anything else is not.
bool is_empty_value(const Json* value);
inline bool is_empty_value(const Json& value) { return is_empty_value(&value); }
inline bool is_truthy(const Json* value) { return !is_empty_value(value); }

// Member `key` of `object`, or nullptr when `object` is not an object or
// has no such member.
const Json* find_member(const Json& object, std::string_view key);

// {"mode": "auto", "color": "#1565C0", "image": ""}
Json default_avatar();

} // namespace quorrin

#ifdef _WIN32
#include <QtCore/qtypeinfo.h>
class QDebug;
// On Windows QDebug can also print the system's MSG, a type Qt only
// declares; probing Json's converting operator against it (QMetaType,
// QTest::toString) stops the build. Json has no QDebug form, so the probe
// is answered here.
template <>
struct QTypeTraits::has_ostream_operator<QDebug, quorrin::Json> : std::false_type {};
#endif
