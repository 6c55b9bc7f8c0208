#pragma once

#include <string>
#include <string_view>

namespace orvex::base64 {

std::string encode(std::string_view bytes);

/// Ignores white space and padding. Throws Error for any other character outside the alphabet.
std::string decode(std::string_view text);

}  // namespace orvex::base64
