/*
 * Maps the paths used in requests to files below one folder, which is looked up again at each
 * call.
 */
#include "orvex/vision/media.hpp"

#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/data/config.hpp"

namespace orvex {

std::filesystem::path media_folder() {
    return settings::get("MEDIA_FOLDER", (config::get_system_folder_path() / "inputs").native());
}

std::filesystem::path media_file(std::string_view path) {
    // relative_path drops a leading slash, since joining an absolute path would replace the media
    // folder: "/a/b.png" becomes a/b.png below it.
    return media_folder() / std::filesystem::path(text::replace_all(path, "\\", "/")).relative_path();
}

}  // namespace orvex
