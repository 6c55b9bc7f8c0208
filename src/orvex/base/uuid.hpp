#pragma once

#include <string>

namespace orvex {

/// A random UUID (version 4) that nobody can guess.
std::string make_uuid();

}  // namespace orvex
