#pragma once

#include <string>

#include "orvex/base/json.hpp"

/// The machines of a project. Each call blocks until the platform has answered, however long it is out of reach, and
/// throws RequestError for an error reply.
namespace orvex::machines {

/// Adds a machine to the project and returns its identifier. Throws KeyError when the reply names none.
std::string register_(const std::string& project_key, const Json& specifications);

void unregister(const std::string& machine_uuid, const std::string& project_key);

/// The platform's records, as it sent them.
Json get_all(const std::string& project_key);
Json get(const std::string& machine_uuid, const std::string& project_key);

}  // namespace orvex::machines
