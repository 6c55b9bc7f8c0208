#include "orvex/dataset/detail/manifest.hpp"

#include <fmt/format.h>

#include "orvex/base/text.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/paths.hpp"

namespace orvex::setup::detail {
namespace {

[[noreturn]] void refuse(const std::string& path, std::string_view reason) {
    throw DatasetError(fmt::format("the dataset manifest is refused: {} {}", json::dump(path), reason));
}

/// Gives each file one spelling, so that comparing paths is comparing files.
std::string checked_path(const std::string& path) {
    auto parts = text::split(path, '/');
    if (parts.front().empty() || !paths::is_plain_component(parts.back())) {
        refuse(path, "is not the relative path of a file");
    }
    std::erase_if(parts, [](std::string_view part) { return part.empty() || part == "."; });
    if (!std::ranges::all_of(parts, paths::is_plain_component)) {
        refuse(path, "is not a path inside the dataset folder");
    }
    if (is_own_name(parts.front())) {
        refuse(path, "names one of the pull's own files");
    }
    return fmt::format("{}", fmt::join(parts, "/"));
}

bool is_web_address(std::string_view url) {
    const auto start = text::lower(url.substr(0, std::string_view("https://").size()));
    return start.starts_with("http://") || start == "https://";
}

}  // namespace

ManifestFiles::ManifestFiles(const Json& manifest) {
    const auto& records = json::object_at(manifest, "files").get_ref<const Json::object_t&>();
    files_.reserve(records.size());
    places_.reserve(records.size());
    for (const auto& [path, record] : records) {
        ManifestFile file{checked_path(path), json::text_at(record, "url"), json::at(record, "etag")};
        if (!is_web_address(file.url)) {
            refuse(path, "has an address that is neither http nor https");
        }
        if (!places_.emplace(file.path, files_.size()).second) {
            refuse(path, "is listed twice");
        }
        files_.push_back(std::move(file));
    }
}

const ManifestFile* ManifestFiles::find(const std::string& path) const {
    const auto place = places_.find(path);
    return place == places_.end() ? nullptr : &files_[place->second];
}

std::vector<Json> trained_classes(const Json& manifest) {
    std::vector<Json> classes;
    std::ranges::copy_if(json::list_at(manifest, "classes"), std::back_inserter(classes),
                         [](const Json& record) { return !json::is_truthy(json::at(record, "is_superclass")); });
    return classes;
}

}  // namespace orvex::setup::detail
