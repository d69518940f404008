#include "protocol/posted_message.h"

#include "protocol/frame.h"

#include <cstdint>

namespace quorrin {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// A forward reader over a body already known to be valid UTF-8. Every
// step returns false on what it does not take; the caller then leaves the
// body to the full parse.
class Scanner {
public:
    explicit Scanner(std::string_view body) : _p(body.data()), _end(body.data() + body.size()) {}

    bool at_end() const { return _p == _end; }
    void skip_space()
    {
        while (_p != _end && is_space(*_p))
            ++_p;
    }
    bool take(char c)
    {
        if (_p == _end || *_p != c)
            return false;
        ++_p;
        return true;
    }
    char peek() const { return _p == _end ? '\0' : *_p; }

    // A string after its opening quote, decoded into `out` (or only
    // checked when `out` is null). Surrogate escapes are left to the full
    // parse, which pairs them or refuses them.
    bool string(std::string* out)
    {
        if (out)
            out->clear();
        while (_p != _end) {
            const char* run = _p;
            while (_p != _end && *_p != '"' && *_p != '\\' && static_cast<unsigned char>(*_p) >= 0x20)
                ++_p;
            if (out)
                out->append(run, std::size_t(_p - run));
            if (_p == _end || static_cast<unsigned char>(*_p) < 0x20)
                return false;
            if (*_p++ == '"')
                return true;
            if (_p == _end)
                return false;
            const char e = *_p++;
            char plain;
            switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                if (_end - _p < 4)
                    return false;
                std::uint32_t c = 0;
                for (int i = 0; i < 4; ++i) {
                    const int d = hex_digit(*_p++);
                    if (d < 0)
                        return false;
                    c = c * 16 + std::uint32_t(d);
                }
                if (c >= 0xD800 && c <= 0xDFFF)
                    return false;
                if (out)
                    append_utf8(*out, c);
                continue;
            }
            default:
                return false;
            }
            if (out)
                out->push_back(plain);
        }
        return false;
    }

    // true, false or null: 1, 0 or -1; 2 when none of them is here.
    int literal()
    {
        const auto word = [this](std::string_view w) {
            if (std::size_t(_end - _p) < w.size() || std::string_view(_p, w.size()) != w)
                return false;
            _p += w.size();
            return true;
        };
        if (word("true"))
            return 1;
        if (word("false"))
            return 0;
        if (word("null"))
            return -1;
        return 2;
    }

    // A number of at most 15 digits without an exponent, which every
    // reader takes as it is; longer ones and exponents go to the full parse.
    bool short_number()
    {
        take('-');
        int digits = 0;
        if (take('0')) {
            ++digits;
        } else {
            while (_p != _end && *_p >= '0' && *_p <= '9') {
                ++_p;
                ++digits;
            }
            if (digits == 0)
                return false;
        }
        if (take('.')) {
            int fraction = 0;
            while (_p != _end && *_p >= '0' && *_p <= '9') {
                ++_p;
                ++fraction;
            }
            if (fraction == 0)
                return false;
            digits += fraction;
        }
        return digits <= 15 && peek() != 'e' && peek() != 'E' && !(peek() >= '0' && peek() <= '9');
    }

private:
    const char* _p;
    const char* const _end;
};

// A member's value as a field: a string, or a literal. Anything else is
// not read here.
bool read_field(Scanner& in, PostedField& field)
{
    if (in.take('"')) {
        if (!in.string(&field.text))
            return false;
        field.state = field.text.empty() ? PostedField::State::empty : PostedField::State::text;
        return true;
    }
    const int literal = in.literal();
    if (literal == 2)
        return false;
    field.state = literal == 1 ? PostedField::State::not_text : PostedField::State::empty;
    field.text.clear();
    return true;
}

void field_from_json(const Json* value, PostedField& field)
{
    field.text.clear();
    if (is_empty_value(value))
        field.state = PostedField::State::empty;
    else if (!value->is_string())
        field.state = PostedField::State::not_text;
    else {
        field.state = PostedField::State::text;
        field.text = value->get_ref<const std::string&>();
    }
}

} // namespace

bool read_posted_message(std::string_view body, PostedMessage& out)
{
    // The full parse refuses any body that is not UTF-8 as a whole (raw
    // NUL bytes included: they end the scan below, never a string).
    if (!is_valid_utf8(body))
        return false;
    for (PostedField* field : {&out.text, &out.data, &out.name}) {
        field->state = PostedField::State::empty;
        field->text.clear();
    }
    // "type": 0 none or not text, 1 "chat", 2 "image", 3 other text.
    int type = 0;
    std::string key;
    std::string type_text;
    Scanner in(body);
    in.skip_space();
    if (!in.take('{'))
        return false;
    in.skip_space();
    if (in.take('}'))
        return false;   // no "type": not ours
    for (;;) {
        in.skip_space();
        if (!in.take('"') || !in.string(&key))
            return false;
        in.skip_space();
        if (!in.take(':'))
            return false;
        in.skip_space();
        PostedField* field = key == "text" ? &out.text : key == "data" ? &out.data : key == "name" ? &out.name : nullptr;
        if (field) {
            if (!read_field(in, *field))
                return false;
        } else if (key == "type") {
            if (in.take('"')) {
                if (!in.string(&type_text))
                    return false;
                type = type_text == T_CHAT ? 1 : type_text == T_IMAGE ? 2 : 3;
            } else if (in.literal() == 2) {
                return false;
            } else {
                type = 0;
            }
        } else if (in.take('"')) {
            if (!in.string(nullptr))
                return false;
        } else if (in.literal() == 2 && !in.short_number()) {
            return false;
        }
        in.skip_space();
        if (in.take('}'))
            break;
        if (!in.take(','))
            return false;
    }
    in.skip_space();
    if (!in.at_end() || (type != 1 && type != 2))
        return false;
    out.picture = type == 2;
    return true;
}

bool posted_message_from_json(const Json& msg, PostedMessage& out)
{
    const std::string_view type = message_type(msg);
    if (type != T_CHAT && type != T_IMAGE)
        return false;
    out.picture = type == T_IMAGE;
    field_from_json(find_member(msg, "text"), out.text);
    field_from_json(find_member(msg, "data"), out.data);
    field_from_json(find_member(msg, "name"), out.name);
    return true;
}

} // namespace quorrin
