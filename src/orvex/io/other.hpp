#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvex/base/json.hpp"

namespace orvex::other {

/// A record whose fields are the keys of a mapping. The copy is shallow and taken once: a nested list or mapping is
/// shared with the source, while keys that the source gains or loses later don't reach the record.
class DictionaryObject {
public:
    using Value = std::shared_ptr<Json>;

    /// Of two pairs with one key, the later holds.
    explicit DictionaryObject(const std::vector<std::pair<std::string, Value>>& data);
    explicit DictionaryObject(const std::map<std::string, Value>& data) : fields_(data) {}

    /// Takes over the members of a JSON object. Throws JsonError for any other value.
    static DictionaryObject from_json(Json data);

    /// The value of a field, through which a change inside it can be made. Throws KeyError.
    Json& operator[](const std::string& name) const;

    /// Gives the field a value of its own; the source keeps the old one.
    void set(const std::string& name, Json value);

private:
    std::map<std::string, Value> fields_;
};

}  // namespace orvex::other
