#include <algorithm>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "orvex/base/base64.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/detail/yaml_scalars.hpp"
#include "orvex/io/yaml.hpp"

namespace orvex::yaml {
namespace {

constexpr std::string_view STANDARD_TAGS = "tag:yaml.org,2002:";
constexpr std::string_view PLAIN = "?";
constexpr std::string_view QUOTED = "!";

/// Aliases can make a small text stand for an enormous value; this much may come on top of the text's own size.
constexpr std::size_t ALIAS_ALLOWANCE = 1'000'000;

/// yaml-cpp reads the escapes \N and \_ as single Latin-1 bytes, in a text that is otherwise UTF-8.
std::string text_of(const YAML::Node& node) {
    std::string result;
    for (std::string_view rest = node.Scalar(); !rest.empty();) {
        const auto byte = static_cast<unsigned char>(rest.front());
        text::append_utf8(result, text::take_code_point(rest).value_or(byte));
    }
    return result;
}

[[noreturn]] void refuse_tag(const YAML::Node& node) {
    throw Error("line " + std::to_string(node.Mark().line + 1) + " can't be read as " + node.Tag());
}

/// The standard type that the node is tagged with, or PLAIN or QUOTED when it has no tag.
std::string type_of(const YAML::Node& node) {
    const auto& tag = node.Tag();
    if (tag.starts_with(STANDARD_TAGS)) {
        return tag.substr(STANDARD_TAGS.size());
    }
    if (!tag.empty() && tag != PLAIN && tag != QUOTED) {
        refuse_tag(node);
    }
    return tag.empty() ? std::string(PLAIN) : tag;
}

Value scalar(const YAML::Node& node) {
    const auto type = type_of(node);
    const auto content = text_of(node);
    if (type == QUOTED || type == "str") {
        return content;
    }
    if (type == "binary") {
        return Bytes{base64::decode(content)};
    }

    auto value = detail::resolve(content);
    if (type == "float" && !std::holds_alternative<double>(value)) {
        return node.as<double>();
    }
    if (type == PLAIN || type == "float" || (type == "null" && std::holds_alternative<std::nullptr_t>(value)) ||
        (type == "bool" && std::holds_alternative<bool>(value)) ||
        (type == "int" && std::holds_alternative<std::int64_t>(value)) ||
        (type == "timestamp" && std::holds_alternative<Timestamp>(value))) {
        return value;
    }
    refuse_tag(node);
}

class Reader {
public:
    explicit Reader(std::size_t text_size) : budget_(2 * text_size + ALIAS_ALLOWANCE) {}

    Value value(const YAML::Node& node, int depth) {
        const auto cost = 1 + (node.IsScalar() ? node.Scalar().size() : 0);
        if (depth > json::MAX_DEPTH || cost > budget_) {
            throw Error("the document is nested too deeply or repeats itself too often");
        }
        budget_ -= cost;

        const auto type = type_of(node);
        if (node.IsSequence() && (type == PLAIN || type == "seq" || type == "omap" || type == "pairs")) {
            List items;
            for (const auto& item : node) {
                items.push_back(value(item, depth + 1));
            }
            return items;
        }
        if (node.IsMap() && (type == PLAIN || type == "map" || type == "set")) {
            return mapping(node, depth);
        }
        if (!node.IsScalar() && !node.IsNull()) {
            refuse_tag(node);
        }
        return node.IsNull() ? Value() : scalar(node);
    }

private:
    Mapping mapping(const YAML::Node& node, int depth) {
        Mapping inherited;
        Mapping own;
        for (const auto& entry : node) {
            auto content = value(entry.second, depth + 1);
            if (entry.first.IsScalar() && entry.first.Scalar() == "<<" && entry.first.Tag() == PLAIN) {
                inherit(inherited, std::move(content));
            } else {
                own.emplace_back(value(entry.first, depth + 1), std::move(content));
            }
        }

        // A repeated key keeps its first place and takes its last value.
        Mapping result;
        std::unordered_map<std::string, std::size_t> places;
        for (auto* entries : {&inherited, &own}) {
            for (auto& [key, content] : *entries) {
                if (const auto [place, is_new] = places.try_emplace(dump(key), result.size()); is_new) {
                    result.emplace_back(std::move(key), std::move(content));
                } else {
                    result[place->second].second = std::move(content);
                }
            }
        }
        return result;
    }

    /// The merge key takes a mapping, or a list of them in which the earlier ones hold.
    static void inherit(Mapping& inherited, Value source) {
        if (auto* sources = std::get_if<List>(&source)) {
            std::for_each(sources->rbegin(), sources->rend(), [&](Value& one) { inherit(inherited, std::move(one)); });
        } else if (auto* entries = std::get_if<Mapping>(&source)) {
            std::ranges::move(*entries, std::back_inserter(inherited));
        } else {
            throw Error("only mappings can be merged");
        }
    }

    std::size_t budget_;
};

}  // namespace

Value from_json(const Json& value) {
    if (value.is_array()) {
        List items;
        std::ranges::transform(value, std::back_inserter(items), from_json);
        return items;
    }
    if (value.is_object()) {
        Mapping entries;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            entries.emplace_back(key, from_json(member));
        }
        return entries;
    }
    if (value.is_number_float()) {
        return value.get<double>();
    }
    // The other scalars are spelled alike in both languages.
    return value.is_string() ? Value(value.get<std::string>()) : detail::resolve(json::dump(value));
}

Value parse(const std::string& text) {
    if (!text::is_utf8(text)) {
        throw Error("the text is not UTF-8");
    }
    try {
        const auto documents = YAML::LoadAll(text);
        if (documents.size() > 1) {
            throw Error("the text holds more than one document");
        }
        return documents.empty() ? Value() : Reader(text.size()).value(documents.front(), 0);
    } catch (const YAML::Exception& failure) {
        throw Error(failure.what());
    }
}

}  // namespace orvex::yaml
