#pragma once

#include <filesystem>
#include <optional>
#include <string>

/// Where Orvex keeps things. Paths are absolute and worked out anew at every call.
namespace orvex::config {

/// The format folder into which a dataset is pulled.
inline const std::string dataset_format_path_name = "orvex";

/// The folder of an installed algorithm that holds its code.
inline const std::string algorithm_code_folder_name = "code";

/// The version of the platform's API.
inline const std::string api_version = "v1";

/// The user's home folder: HOME, or else what the account database says.
std::optional<std::filesystem::path> user_home_path();

/// ORVEX_HOME, which holds the record stores and the system folder.
std::filesystem::path home_path();

/// Creates ORVEX_HOME if it is missing, so that only its owner can enter, and returns its path.
std::filesystem::path create_home();

/// The folder of the algorithms, datasets and weights.
std::filesystem::path get_system_folder_path();
bool system_folder_exists();
void create_system_folder();

std::filesystem::path algorithms_usage_shelve_path();

}  // namespace orvex::config
