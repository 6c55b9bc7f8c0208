#pragma once

#include <deque>
#include <vector>

#include "orvex/ocr/detail/byte_reader.hpp"

namespace orvex::ocr::detail {

/// A pickle of protocol 2, read as plain data: where Python would import or call something, this only notes it down.
/// Its texts point into the bytes that it was read from.
class Pickle {
public:
    struct Value {
        enum Kind { OTHER, INTEGER, TEXT, SEQUENCE, DICTIONARY, GLOBAL, CALL, PERSISTENT };

        Kind kind = OTHER;
        std::int64_t integer = 0;
        /// Of a global, its module and its name with a line break between.
        std::string_view text;
        /// Of a dictionary, keys and values by turns; of a call, the callee and the arguments; of a persistent object,
        /// its identifier.
        std::vector<const Value*> items;

        /// Throw ModelError for a value of another kind, and for an item that is not there.
        const Value& as(Kind expected) const;
        const Value& at(std::size_t index, Kind expected) const;
    };

    /// Takes one pickle off `reader`. Throws ModelError, also when `is_allowed` refuses a global.
    Pickle(ByteReader& reader, bool (*is_allowed)(std::string_view global));

    Pickle(const Pickle&) = delete;
    Pickle& operator=(const Pickle&) = delete;

    const Value& root() const { return *root_; }

private:
    /// Values are shared and may hold themselves, so none owns another.
    std::deque<Value> values_;
    const Value* root_;
};

}  // namespace orvex::ocr::detail
