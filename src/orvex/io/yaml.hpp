#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvex/base/json.hpp"

/// YAML 1.1, the dialect of the training code that reads our configuration files.
namespace orvex::yaml {

struct Value;

using List = std::vector<Value>;
using Mapping = std::vector<std::pair<Value, Value>>;

/// A list that is written on its key's line: [17, 3].
struct FlowList {
    List items;
};

struct Timestamp {
    std::string text;
};

struct Bytes {
    std::string bytes;
};

/// Plain data. Unlike in JSON, keys need not be texts. A set reads as a mapping whose values are null, and an ordered
/// pair list as a list of one-entry mappings.
struct Value
    : std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Timestamp, Bytes, List, FlowList, Mapping> {
    using variant::variant;
};

Value from_json(const Json& value);

/// Reads at most one document; with none, the value is null. Application tags are refused. Throws Error.
Value parse(const std::string& text);

/// Writes in block style and pure ASCII, with sorted keys and lines folded after 80 columns. Texts that would read
/// as something else are quoted. Throws Error for a text that is not UTF-8 and a key that is a collection.
std::string dump(const Value& value);

}  // namespace orvex::yaml
