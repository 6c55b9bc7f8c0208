#include "orvex/base/settings.hpp"

#include <cstdlib>

#include "orvex/base/error.hpp"

namespace orvex::settings {

std::optional<std::string> variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::string required_variable(const std::string& name) {
    auto value = variable(name);
    if (!value) {
        throw KeyError("the environment variable " + name + " is not set");
    }
    return *value;
}

std::string get(std::string_view name, std::string_view fallback) {
    const auto value = variable("ORVEX_" + std::string(name)).value_or("");
    return value.empty() ? std::string(fallback) : value;
}

}  // namespace orvex::settings
