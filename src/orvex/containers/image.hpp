#pragma once

#include <string>
#include <string_view>

#include "orvex/containers/engine.hpp"

/// The rules that tell an algorithm's image from any other.
namespace orvex::docker::image {

/// An algorithm's image is named by this and the algorithm's name.
inline constexpr std::string_view ALGORITHM_PREFIX = "orvex/";

/// Asks the engine.
bool exists(const std::string& image_name);

/// The name that a container was started by. For one started by identifier, asks the engine for the image's first.
std::string get_name(const Image& image);

bool is_an_algorithm(std::string_view image_name);

/// An algorithm image's name without its prefix, tag and digest.
std::string get_algorithm_name(std::string_view image_name);

}  // namespace orvex::docker::image
