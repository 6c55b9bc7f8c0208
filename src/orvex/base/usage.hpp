#pragma once

#include <string>

/// Checks of a program's arguments, in the form that a command-line parser takes: each returns what is wrong with the
/// value, or the empty text when it will do. A program ends a value that fails one with status 2.
namespace orvex::usage {

/// No value that an option takes is empty; an empty one is usually a variable that was never set.
inline std::string check_present(const std::string& value) {
    return value.empty() ? "the value is empty" : "";
}

}  // namespace orvex::usage
