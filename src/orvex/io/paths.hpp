#pragma once

#include <filesystem>
#include <string_view>

/// Checks for names that come from outside and end up in a path.
namespace orvex::paths {

/// True for one ordinary file or folder name: not empty, "." or "..", and without a "/" or a NUL.
bool is_plain_component(std::string_view name);

/// True when `relative`, by its text alone, names the folder it is joined to or something below it. ".." parts are
/// allowed as long as they never lead out.
bool stays_inside(std::string_view relative);

/// True when `path` is `folder` or lies below it, once the links in both are resolved. Neither has to exist.
bool contains(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace orvex::paths
