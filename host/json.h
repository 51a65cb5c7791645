// A small JSON reader and writer for the control socket's one-line messages. The reader
// takes a whole document (RFC 8259) with a nesting limit; the writer builds one object on
// one line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string string;  // UTF-8
    std::vector<JsonValue> array;
    std::map<std::string, JsonValue> object;  // see JsonNames for a repeated name

    // The member `name` of an object, or null when absent (or not an object).
    const JsonValue *member(const std::string &name) const;
    bool is_integer() const;  // a number without a fractional part, within +-2^53
};

// What the reader does with a name repeated within one object: keep its last value, or
// refuse the document (a request that names "cmd" twice must not run either of them).
enum class JsonNames { last_wins, unique };

// Parses `text` as one JSON document. False with a short reason in `error` (and the byte
// offset where it stopped) on anything else, trailing bytes included. With
// JsonNames::unique a repeated name is refused: `error` then begins with
// "repeated name \"NAME\"".
bool json_parse(const std::string &text, JsonValue &out, std::string &error,
                JsonNames names = JsonNames::last_wins);

// `text` as a JSON string literal, quotes included; bytes that are not valid UTF-8 are
// written as U+FFFD so the line stays valid JSON.
std::string json_quote(const std::string &text);

// Builds one object: {"a":1,"b":"x"}.
class JsonObject {
public:
    JsonObject &add(const std::string &name, const std::string &text);
    JsonObject &add(const std::string &name, const char *text);
    JsonObject &add(const std::string &name, bool value);
    JsonObject &add(const std::string &name, int64_t value);
    JsonObject &add(const std::string &name, uint64_t value);
    JsonObject &add(const std::string &name, int value) { return add(name, int64_t(value)); }
    JsonObject &add(const std::string &name, uint32_t value) { return add(name, uint64_t(value)); }
    // `json` is written as it is (an array or object built elsewhere).
    JsonObject &add_raw(const std::string &name, const std::string &json);
    std::string text() const { return body_.empty() ? "{}" : body_ + "}"; }

private:
    void start(const std::string &name);
    std::string body_;
};
