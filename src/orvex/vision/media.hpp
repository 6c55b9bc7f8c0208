#pragma once

#include <filesystem>
#include <string_view>

namespace orvex {

/// The folder that the paths of images and videos are relative to, and that a container sees as its inputs folder.
std::filesystem::path media_folder();

/// Where the image or video with this path is on this machine. A backslash separates folders, as it does in a request.
std::filesystem::path media_file(std::string_view path);

}  // namespace orvex
