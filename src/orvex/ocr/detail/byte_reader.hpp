#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "orvex/ocr/errors.hpp"

namespace orvex::ocr::detail {

static_assert(std::endian::native == std::endian::little, "model files are little-endian and are used as they lie");

/// Takes pieces off the front of untrusted bytes. Throws ModelError where they run out.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes, std::uint64_t start = 0) : rest_(bytes) { take(start); }

    std::string_view take(std::uint64_t count) {
        if (count > rest_.size()) {
            throw ModelError("the file is cut short");
        }
        const auto piece = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return piece;
    }

    template <typename Number>
    Number take() {
        Number number;
        std::memcpy(&number, take(sizeof number).data(), sizeof number);
        return number;
    }

    /// Without its line break, which is taken too.
    std::string_view take_line() {
        const auto line = take(rest_.find('\n'));
        take(1);
        return line;
    }

    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

}  // namespace orvex::ocr::detail
