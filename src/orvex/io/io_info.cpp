/*
 * Answers questions about paths, mostly through std::filesystem. For an image's size,
 * get_image_size first has the headers parsed through a small read window, and decodes the whole
 * image only when that yields nothing.
 */
#include "orvex/io/io_info.hpp"

#include <algorithm>

#include <fcntl.h>

#include "orvex/base/error.hpp"
#include "orvex/io/codecs.hpp"
#include "orvex/io/detail/image_header.hpp"
#include "orvex/io/files.hpp"

namespace orvex::io_info {
namespace {

namespace fs = std::filesystem;

/// One read of this size covers all the headers of most images.
constexpr std::size_t WINDOW_SIZE = 4096;

std::optional<ImageSize> size_from_header(const fs::path& path) {
    const files::File file(path, O_RDONLY);
    std::string window;
    std::uint64_t window_start = 0;
    return detail::read_image_header([&](std::uint64_t offset, std::size_t size) {
        // Any range not wholly in the window causes a fresh read at its offset. After a first read
        // of 4096 bytes, 9 bytes at 4090 would end at 4099, so the window moves to 4090.
        if (offset < window_start || offset + size > window_start + window.size()) {
            window.resize(std::max(size, WINDOW_SIZE));
            const auto count = ::pread(file.descriptor(), window.data(), window.size(), static_cast<off_t>(offset));
            if (count < 0) {
                throw_errno(path);
            }
            // Near the end of the file the window shrinks to what was read, so the parser gets a
            // short string and can tell that bytes are lacking.
            window.resize(count);
            window_start = offset;
        }
        return window.substr(offset - window_start, size);
    });
}

}  // namespace

bool file_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

bool folder_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

std::uintmax_t get_file_size(const fs::path& path) {
    return fs::file_size(path);
}

std::vector<fs::path> list_folder(const fs::path& path) {
    std::vector<fs::path> entries(fs::directory_iterator(path), {});
    // Directory iteration has no specified order.
    std::ranges::sort(entries, {}, &fs::path::native);
    return entries;
}

std::string decode_file_name(const fs::path& entry) {
    return entry.filename();
}

std::string get_file_name(const fs::path& name) {
    return name.stem();
}

ImageSize get_image_size(const fs::path& path) {
    if (const auto size = size_from_header(path)) {
        return *size;
    }
    const auto image = codecs::get().read_image(path);
    if (image.empty()) {
        throw Error("couldn't read the image " + path.string());
    }
    return {image.cols, image.rows};
}

}  // namespace orvex::io_info
