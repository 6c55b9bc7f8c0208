#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

/// Questions about files.
namespace orvex::io_info {

/// Both follow links, and answer false when the path can't be looked at.
bool file_exists(const std::filesystem::path& path);
bool folder_exists(const std::filesystem::path& path);

std::uintmax_t get_file_size(const std::filesystem::path& path);

/// The folder's entries, sorted by name.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& path);

/// The name of an entry, with its extension.
std::string decode_file_name(const std::filesystem::path& entry);

/// The name without its last extension: "a.b" for "a.b.jpg".
std::string get_file_name(const std::filesystem::path& name);

struct ImageSize {
    int width = 0;
    int height = 0;

    bool operator==(const ImageSize&) const = default;
};

/// The size of the image as OpenCV would read it, EXIF rotation included. Of JPEG, PNG, BMP and WebP files only the
/// headers are read. Throws for a file that is no image.
ImageSize get_image_size(const std::filesystem::path& path);

}  // namespace orvex::io_info
