#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvex/base/error.hpp"

namespace orvex {

/// A JSON value whose objects keep the order of their keys. Looking a key up takes linear time, so walk large
/// objects instead. Read, write and compare with the functions below, not with the class's own.
using Json = nlohmann::ordered_json;

/// A text is not JSON, a value has no JSON form, or a value is not of the expected kind.
struct JsonError : Error {
    using Error::Error;
};

namespace json {

/// Deeper values are refused: everything that walks a value recurses.
inline constexpr int MAX_DEPTH = 256;

/// Reads exactly one value from UTF-8 text, in linear time. NaN, Infinity and -Infinity are numbers. A repeated key
/// keeps its first place and takes its last value. Throws JsonError.
Json parse(std::string_view text);

/// As `parse`, with nothing in place of the error.
std::optional<Json> try_parse(std::string_view text);

/// Reads the object that `text` holds one member at a time, for objects too large to hold as values: hands `member`
/// the text of each key and of its value, in their order, both checked but not read. A repeated key is handed on each
/// time. Throws JsonError, and what `member` throws.
void for_each_member(std::string_view text,
                     const std::function<void(std::string_view key, std::string_view value)>& member);

/// As `for_each_member`, except for the value under the key `inner`, spelled so, when it is an object: `member` is
/// handed that key with the empty text, and then `inner_member` each member of that object, which is thus read once.
void for_each_member(std::string_view text,
                     const std::function<void(std::string_view key, std::string_view value)>& member,
                     std::string_view inner,
                     const std::function<void(std::string_view key, std::string_view value)>& inner_member);

/// The text that the JSON text `value` stands for, as a view into it, when it needs no unescaping, as most do.
std::optional<std::string_view> plain_text(std::string_view value);

/// Appends `text` as `dump` writes it. Throws JsonError for a text that is not UTF-8.
void append_text(std::string& out, std::string_view text);

/// Writes `value` in pure ASCII, byte for byte as Python's `json.dumps` does: on one line with ", " and ": ", or one
/// item a line when `indent` is given. Throws JsonError for binary values and texts that are not UTF-8.
std::string dump(const Json& value, std::optional<int> indent = std::nullopt);

/// Deep equality that ignores the order of keys; 1 equals 1.0.
bool equal(const Json& a, const Json& b);

/// False for null, false, zero and empty texts, lists and objects.
bool is_truthy(const Json& value);

/// The form of a value inside an address or a message: a text as it stands, anything else as JSON.
std::string to_text(const Json& value);

/// The value under `key`, or null when `object` lacks it or is no object.
const Json* find(const Json& object, std::string_view key);

/// The value under `key`. Throws KeyError, which names the key.
const Json& at(const Json& object, std::string_view key);

/// As `at`, and throw JsonError when the value is of another kind.
const std::string& text_at(const Json& object, std::string_view key);
double number_at(const Json& object, std::string_view key);
const Json& list_at(const Json& object, std::string_view key);
const Json& object_at(const Json& object, std::string_view key);

}  // namespace json
}  // namespace orvex
