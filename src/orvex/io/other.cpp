/*
 * Keeps named JSON values behind shared pointers, so that records can share a value until set
 * replaces it.
 */
#include "orvex/io/other.hpp"

namespace orvex::other {

// A map keeps the first of equal keys it is given, so going backwards makes the last pair win.
DictionaryObject::DictionaryObject(const std::vector<std::pair<std::string, Value>>& data)
    : fields_(data.rbegin(), data.rend()) {}

DictionaryObject DictionaryObject::from_json(Json data) {
    if (!data.is_object()) {
        throw JsonError("a record can only be made from an object");
    }
    DictionaryObject record(std::map<std::string, Value>{});
    for (auto& [name, value] : data.get_ref<Json::object_t&>()) {
        record.set(name, std::move(value));
    }
    return record;
}

Json& DictionaryObject::operator[](const std::string& name) const {
    const auto field = fields_.find(name);
    // A null pointer counts as a missing field.
    if (field == fields_.end() || !field->second) {
        throw KeyError("the record has no field \"" + name + "\"");
    }
    return *field->second;
}

void DictionaryObject::set(const std::string& name, Json value) {
    // A new pointer is stored, because assigning through the old one would change the value for
    // its other holders.
    fields_[name] = std::make_shared<Json>(std::move(value));
}

}  // namespace orvex::other
