#include "host/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
// Bounds the recursion of value() and so the stack it uses. The outermost value has depth 0, so a
// value at depth 32 is still read and one at 33 is refused.
constexpr int MAX_DEPTH = 32;

struct Reader {
    const std::string &s;
    size_t at = 0;
    std::string error;
    JsonNames names = JsonNames::last_wins;

    bool fail(const char *why)
    {
        if (error.empty())
            error = std::string(why) + " at byte " + std::to_string(at);
        return false;
    }
    void skip_space()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
            ++at;
    }
    bool literal(const char *word)
    {
        size_t n = std::char_traits<char>::length(word);
        if (s.compare(at, n, word) != 0)
            return fail("unknown word");
        at += n;
        return true;
    }
    static int hex_digit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    bool hex4(uint32_t &out)
    {
        if (at + 4 > s.size())
            return fail("short \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex_digit(s[at + i]);
            if (d < 0)
                return fail("bad \\u escape");
            out = out << 4 | uint32_t(d);
        }
        at += 4;
        return true;
    }
    static void put_utf8(std::string &out, uint32_t cp)
    {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | (cp >> 12 & 0x3F));
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    bool string(std::string &out)
    {
        ++at;  // the opening quote
        while (true) {
            if (at >= s.size())
                return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s[at]);
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20)
                return fail("control character in string");
            if (c != '\\') {
                out += char(c);
                ++at;
                continue;
            }
            if (++at >= s.size())
                return fail("unterminated escape");
            char e = s[at++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    uint32_t low = 0;
                    if (at + 2 > s.size() || s[at] != '\\' || s[at + 1] != 'u')
                        return fail("lone surrogate");
                    at += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return fail("lone surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return fail("lone surrogate");
                }
                put_utf8(out, cp);
                break;
            }
            default:
                return fail("bad escape");
            }
        }
    }
    bool number(double &out)
    {
        size_t start = at;
        if (s[at] == '-')
            ++at;
        auto digits = [&] {
            size_t from = at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9')
                ++at;
            return at > from;
        };
        if (at < s.size() && s[at] == '0')
            ++at;
        else if (!digits())
            return fail("bad number");
        if (at < s.size() && s[at] == '.') {
            ++at;
            if (!digits())
                return fail("bad number");
        }
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-'))
                ++at;
            if (!digits())
                return fail("bad number");
        }
        out = std::strtod(s.substr(start, at - start).c_str(), nullptr);
        return true;
    }
    bool value(JsonValue &v, int depth)
    {
        if (depth > MAX_DEPTH)
            return fail("nested too deep");
        skip_space();
        if (at >= s.size())
            return fail("value expected");
        char c = s[at];
        if (c == '{') {
            v.kind = JsonValue::Kind::object;
            ++at;
            skip_space();
            if (at < s.size() && s[at] == '}') {
                ++at;
                return true;
            }
            while (true) {
                skip_space();
                if (at >= s.size() || s[at] != '"')
                    return fail("member name expected");
                std::string name;
                size_t name_at = at;
                if (!string(name))
                    return false;
                if (names == JsonNames::unique && v.object.count(name) != 0) {
                    at = name_at;
                    return fail(("repeated name " + json_quote(name)).c_str());
                }
                skip_space();
                if (at >= s.size() || s[at] != ':')
                    return fail("':' expected");
                ++at;
                JsonValue member;
                if (!value(member, depth + 1))
                    return false;
                v.object[name] = std::move(member);
                skip_space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == '}') {
                    ++at;
                    return true;
                }
                return fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Kind::array;
            ++at;
            skip_space();
            if (at < s.size() && s[at] == ']') {
                ++at;
                return true;
            }
            while (true) {
                JsonValue item;
                if (!value(item, depth + 1))
                    return false;
                v.array.push_back(std::move(item));
                skip_space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == ']') {
                    ++at;
                    return true;
                }
                return fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::string;
            return string(v.string);
        }
        if (c == 't' || c == 'f') {
            v.kind = JsonValue::Kind::boolean;
            v.boolean = c == 't';
            return literal(v.boolean ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Kind::null;
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = JsonValue::Kind::number;
            return number(v.number);
        }
        return fail("value expected");
    }
};
}  // namespace

// The pointer refers into this value's own map, so it lasts only as long as that entry does.
const JsonValue *JsonValue::member(const std::string &name) const
{
    if (kind != Kind::object)
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

// Judges the value, not the spelling: 1.0 and 1e3 pass. Beyond 2^53 a double can no longer hold
// every whole number.
bool JsonValue::is_integer() const
{
    return kind == Kind::number && std::isfinite(number) && std::floor(number) == number &&
           std::fabs(number) <= 9007199254740992.0;
}

bool json_parse(const std::string &text, JsonValue &out, std::string &error, JsonNames names)
{
    Reader r{text, 0, {}, names};
    out = JsonValue{};
    if (!r.value(out, 0)) {
        error = r.error;
        return false;
    }
    r.skip_space();
    if (r.at != text.size()) {
        r.fail("trailing bytes");
        error = r.error;
        return false;
    }
    return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
static size_t utf8_length(const std::string &s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t min;
    if (c < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms, and bytes above F4 only code points past
    // U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, min = 0x10000;
    else
        return 0;
    if (i + n > s.size())
        return 0;
    // Strips the length marker from the leading byte: the mask is 0x1F, 0x0F or 0x07 for two,
    // three or four bytes.
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (d & 0x3F);
    }
    // Refuses what the leading byte alone can't rule out: E0 80 80, for example, decodes to 0,
    // below the three-byte minimum of 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
        return 0;
    return n;
}

std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (size_t n = utf8_length(text, i); n != 0) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

// The brace is opened by the first member and closed only in the copy text() returns, so members
// can still be added after a call to text().
void JsonObject::start(const std::string &name)
{
    body_ += body_.empty() ? "{" : ",";
    body_ += json_quote(name);
    body_ += ':';
}

JsonObject &JsonObject::add(const std::string &name, const std::string &text)
{
    start(name);
    body_ += json_quote(text);
    return *this;
}

// Without this overload a string literal would convert to bool rather than std::string and be
// written as true.
JsonObject &JsonObject::add(const std::string &name, const char *text)
{
    return add(name, std::string(text));
}

JsonObject &JsonObject::add(const std::string &name, bool value)
{
    start(name);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObject &JsonObject::add(const std::string &name, int64_t value)
{
    start(name);
    body_ += std::to_string(value);
    return *this;
}

// Written with all its digits, though a reader that keeps numbers as doubles, as the one above
// does, may round values beyond 2^53.
JsonObject &JsonObject::add(const std::string &name, uint64_t value)
{
    start(name);
    body_ += std::to_string(value);
    return *this;
}

// Nothing is checked or escaped here, so the caller must pass one complete JSON value, free of
// newlines if the result is to stay on one line.
JsonObject &JsonObject::add_raw(const std::string &name, const std::string &json)
{
    start(name);
    body_ += json;
    return *this;
}
