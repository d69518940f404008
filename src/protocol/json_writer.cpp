// The writers whose exact bytes the wire and the local files depend on.

#include "protocol/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace quorrin {

namespace {

// Copies bytes through unchanged except the quote, the backslash and those below 0x20. UTF-8
// sequences, 0x7F and "/" go out as they are, and nothing here checks that the text is valid
// UTF-8.
void write_string(std::string& out, std::string_view s)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    // Runs of bytes that need no escape (nearly everything: Base64 pictures,
    // UTF-8 text) are appended in one go.
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* run = p;
        while (p < end) {
            // Compared as unsigned: where char is signed, the bytes of "小" would be negative,
            // count as below 0x20 and be escaped one by one.
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == '"' || c == '\\')
                break;
            ++p;
        }
        out.append(run, std::size_t(p - run));
        // The text may end in a plain run; without this the read below would go past the end.
        if (p == end)
            break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    out.push_back('"');
}

// Takes the shortest digits that read back as the same double, then lays them out itself.
// Exponents from -4 to 15 give plain decimals, others stay scientific. Plain decimals carry a
// point even for whole numbers, so 5.0 is written "5.0" and reads back as a float, not an integer.
void write_double(std::string& out, double d)
{
    if (!std::isfinite(d)) {
        // The reader never yields these; a value built in code that holds
        // one must still give valid JSON.
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
    char buf[64];
    // The longest shortest form of a double takes 24 characters, such as
    // "-2.2250738585072014e-308", so the buffer cannot run out.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, std::size_t(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    int exponent = 0;
    // from_chars refuses a leading plus sign but takes a minus, so only the plus is stepped over.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    if (exponent < -4 || exponent >= 16) {
        out += sci;   // "1e+16", "1.5e-05"
        return;
    }
    std::string_view mantissa = sci.substr(0, e_pos);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.')
            digits.push_back(c);
    // The first digit stands -exponent places after the point: 1.5e-03 has exponent -3, so two
    // zeros go before "15", giving 0.0015.
    if (exponent < 0) {
        out += "0.";
        out.append(std::size_t(-exponent - 1), '0');
        out += digits;
        return;
    }
    // Number of digits before the point. 1.2345e+02 gives 3, which splits "12345" into 123.45;
    // 1e+02 has a single digit, so two zeros fill it up to 100.0. Zero comes out as "0.0", or
    // "-0.0" when its sign is set.
    const std::size_t int_len = std::size_t(exponent) + 1;
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
    }
}

void write_scalar(std::string& out, const Json& v)
{
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        break;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
    case Json::value_t::number_float:
        write_double(out, v.get<double>());
        break;
    case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>());
        break;
    case Json::value_t::binary:
        out += "null";   // never produced by the reader or the program
        break;
    // Objects and arrays would write nothing here; both callers handle them before calling.
    default:
        break;
    }
}

// Writes the whole value on one line by recursion. The ", " and ": " separators are repeated in
// the literals of message_frame.cpp, so a change here must be made there too.
void write_line(std::string& out, const Json& v)
{
    if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : v.items()) {
            if (!first)
                out += ", ";
            first = false;
            write_string(out, key);
            out += ": ";
            write_line(out, member);
        }
        out.push_back('}');
    } else if (v.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : v) {
            if (!first)
                out += ", ";
            first = false;
            write_line(out, element);
        }
        out.push_back(']');
    } else {
        write_scalar(out, v);
    }
}

// `level` is the depth of the line this value starts on: its members are indented one step of two
// spaces deeper and its closing bracket returns to `level`.
void write_indented(std::string& out, const Json& v, std::string_view eol, int level)
{
    const bool object = v.is_object();
    if (!object && !v.is_array()) {
        write_scalar(out, v);
        return;
    }
    // Without this an empty container would be split over two lines.
    if (v.empty()) {
        out += object ? "{}" : "[]";
        return;
    }
    out.push_back(object ? '{' : '[');
    bool first = true;
    // For an array items() gives the index as key, which is left unused; this lets one loop serve
    // both kinds.
    for (const auto& [key, member] : v.items()) {
        if (!first)
            out.push_back(',');
        first = false;
        out += eol;
        out.append(std::size_t(level + 1) * 2, ' ');
        if (object) {
            write_string(out, key);
            out += ": ";
        }
        write_indented(out, member, eol, level + 1);
    }
    // No comma precedes this, as commas are written only before a following member. Nothing is
    // written after the bracket, so the result has no final line end.
    out += eol;
    out.append(std::size_t(level) * 2, ' ');
    out.push_back(object ? '}' : ']');
}

} // namespace

std::string to_line(const Json& value)
{
    std::string out;
    write_line(out, value);
    return out;
}

void append_line(std::string& out, const Json& value)
{
    write_line(out, value);
}

void append_string_line(std::string& out, std::string_view text)
{
    write_string(out, text);
}

// The same path a float inside a Json takes, so a time stamp written by message_frame() matches
// the one to_line() gives.
void append_number_line(std::string& out, double value)
{
    write_double(out, value);
}

std::string to_indented(const Json& value, std::string_view eol)
{
    std::string out;
    write_indented(out, value, eol, 0);
    return out;
}

} // namespace quorrin
