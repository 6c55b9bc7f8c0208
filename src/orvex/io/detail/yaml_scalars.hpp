#pragma once

#include <string>

#include "orvex/io/yaml.hpp"

namespace orvex::yaml::detail {

/// What an unquoted scalar stands for: null, a truth value, a number, a timestamp or else the text itself.
Value resolve(const std::string& plain);

/// False when a reader might take the unquoted text for something else.
bool reads_as_text(const std::string& plain);

}  // namespace orvex::yaml::detail
