#pragma once

#include <string>
#include <string_view>

/// The guards that run before a command. Each throws an AssertionError that names the command to run first, and
/// tests nothing when assertions are disabled.
namespace orvex::asserts {

/// The login guard: an account is stored.
void is_authenticated();

/// The setup guard: the system folder exists.
void setup_completed();

/// The text of a guard: `sentence`, an empty line, and the usage of `command`.
std::string usage_text(std::string_view sentence, std::string_view command);

}  // namespace orvex::asserts
