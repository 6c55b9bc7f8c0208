#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The process's environment, read anew at every call. docs/settings.md lists the variables.
namespace orvex::settings {

/// The value of an environment variable; a variable that is set but empty has the empty value.
std::optional<std::string> variable(const std::string& name);

/// The value of an environment variable that must be set. Throws KeyError.
std::string required_variable(const std::string& name);

/// The deployment setting `name`: the variable ORVEX_<name>, or `fallback` when that is unset or empty.
std::string get(std::string_view name, std::string_view fallback = {});

}  // namespace orvex::settings
