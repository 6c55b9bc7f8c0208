#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvex/io/io_info.hpp"

namespace orvex::io_info::detail {

/// Gives `size` bytes from `offset`, or as many as there are.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t size)>;

/// The upright size of a JPEG, PNG, BMP or WebP image. Nothing for other formats and for headers that are in any way
/// unusual, which are left to a real decoder.
std::optional<ImageSize> read_image_header(const ReadAt& read_at);

}  // namespace orvex::io_info::detail
