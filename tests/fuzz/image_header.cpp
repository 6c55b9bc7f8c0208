/*
 * Feeds the image header reader and aborts if it reports a width or height below 1.
 */
#include "orvex/io/detail/image_header.hpp"

#include "fuzz.hpp"

void fuzz(std::string_view input) {
    const auto size = orvex::io_info::detail::read_image_header([&](std::uint64_t offset, std::size_t count) {
        // An offset past the end would make substr throw, so it is clamped and yields nothing.
        return std::string(input.substr(std::min<std::uint64_t>(offset, input.size()), count));
    });
    if (size && (size->width < 1 || size->height < 1)) {
        std::abort();
    }
}
