#include "orvex/base/uuid.hpp"

#include <array>
#include <cstdint>

#include <fmt/core.h>
#include <sys/random.h>

#include "orvex/base/error.hpp"

namespace orvex {

std::string make_uuid() {
    std::array<std::uint16_t, 8> random{};
    if (::getentropy(random.data(), sizeof random) != 0) {
        throw_errno("getentropy");
    }
    return fmt::format("{:04x}{:04x}-{:04x}-4{:03x}-{:04x}-{:04x}{:04x}{:04x}", random[0], random[1], random[2],
                       random[3] >> 4, random[4] >> 2 | 0x8000, random[5], random[6], random[7]);
}

}  // namespace orvex
