#include "orvex/base/json.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/core.h>

namespace orvex::json {
namespace {

bool equal_objects(const Json::object_t& a, const Json::object_t& b) {
    std::unordered_map<std::string_view, const Json*> members;
    for (const auto& [key, value] : b) {
        members.emplace(key, &value);
    }
    return a.size() == b.size() && std::ranges::all_of(a, [&](const auto& member) {
               const auto twin = members.find(member.first);
               return twin != members.end() && equal(member.second, *twin->second);
           });
}

const Json& of_kind(const Json& object, std::string_view key, bool (Json::*is_kind)() const, std::string_view kind) {
    const Json& value = at(object, key);
    if (!(value.*is_kind)()) {
        throw JsonError(fmt::format("\"{}\" is not {}", key, kind));
    }
    return value;
}

}  // namespace

bool equal(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        return equal_objects(a.get_ref<const Json::object_t&>(), b.get_ref<const Json::object_t&>());
    }
    if (a.is_array() && b.is_array()) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), equal);
    }
    return a == b;
}

bool is_truthy(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0;
    }
    return value.is_string() ? !value.get_ref<const std::string&>().empty() : !value.empty();
}

std::string to_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : dump(value);
}

const Json* find(const Json& object, std::string_view key) {
    const auto member = object.find(key);
    return member != object.end() ? &*member : nullptr;
}

const Json& at(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (value == nullptr) {
        throw KeyError(fmt::format("\"{}\" is missing", key));
    }
    return *value;
}

const std::string& text_at(const Json& object, std::string_view key) {
    return of_kind(object, key, &Json::is_string, "a text").get_ref<const std::string&>();
}

double number_at(const Json& object, std::string_view key) {
    return of_kind(object, key, &Json::is_number, "a number").get<double>();
}

const Json& list_at(const Json& object, std::string_view key) {
    return of_kind(object, key, &Json::is_array, "a list");
}

const Json& object_at(const Json& object, std::string_view key) {
    return of_kind(object, key, &Json::is_object, "an object");
}

}  // namespace orvex::json
