#include "local_platform/storage.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/core.h>

#include "orvex/base/text.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/io/paths.hpp"
#include "orvex/net/http_client.hpp"

#include "local_platform/refusal.hpp"

namespace orvex::local_platform {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> SERVED_FOLDERS = {"datasets", "algorithms", "weights", "images"};
constexpr auto CLASSES_FILE = "classes.json";
constexpr auto MANIFEST_FILE = "manifest.json";
constexpr auto ALGORITHM_FILE = "platform.json";

/// Sorted and relative, without what Python leaves behind.
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry :
         fs::recursive_directory_iterator(folder, fs::directory_options::follow_directory_symlink)) {
        if (entry.is_regular_file() && entry.path().parent_path().filename() != "__pycache__") {
            found.push_back(entry.path().lexically_relative(folder));
        }
    }
    std::ranges::sort(found);
    return found;
}

Json read_json(const fs::path& file, Json fallback) {
    return fs::exists(file) ? json::parse(files::read(file)) : std::move(fallback);
}

Json describe_file(const fs::path& file, const std::string& url) {
    return {{"url", url}, {"size", fs::file_size(file)}, {"sha256", files::sha256(file)}};
}

}  // namespace

Storage::Storage(fs::path folder, std::string base_url) : folder_(std::move(folder)), base_url_(std::move(base_url)) {}

std::string Storage::build_manifest(const std::string& dataset) {
    const auto relative = find("datasets", dataset, "the dataset");
    const auto source = folder_ / relative;
    if (fs::exists(source / MANIFEST_FILE)) {
        return file_url((relative / MANIFEST_FILE).native());
    }
    Json::object_t entries;
    for (const auto& file : files_below(source)) {
        if (file != CLASSES_FILE) {
            // Appended, because inserting searches all the keys before it.
            entries.emplace_back(
                file, Json{{"url", file_url((relative / file).native())}, {"etag", files::sha256(source / file)}});
        }
    }
    const Json manifest = {{"files", std::move(entries)}, {"classes", read_json(source / CLASSES_FILE, Json::array())}};
    const auto name = fmt::format("{}-{}", ++builds_, MANIFEST_FILE);
    files::write(built_.path() / name, json::dump(manifest));
    return base_url_ + "/built/" + name;
}

Json Storage::algorithm(const std::string& name, const std::string& version) {
    auto code = find("algorithms", name, "the algorithm");
    Json reply = {
        {"field_name", "computer-vision"}, {"subfield_name", "object-detection"}, {"label_format", "yolo_darknet"}};
    if (paths::is_plain_component(version) && fs::is_directory(folder_ / code / version)) {
        code /= version;
    }
    reply["code"] = offer(code);
    reply.update(read_json(folder_ / code / ALGORITHM_FILE, Json::object()), /*merge_objects=*/true);
    return reply;
}

Json Storage::weights(const std::string& name, const std::string& tag) {
    return offer(find(find("weights", name, "a weights folder for"), tag, "the weights tag"));
}

fs::path Storage::locate(const std::string& path) const {
    const auto parts = text::split(path, '/');
    if (parts.size() >= 3 && std::all_of(parts.begin() + 1, parts.end(), paths::is_plain_component)) {
        const bool is_built = parts[1] == "built";
        const bool is_served =
            parts[1] == "files" && !folder_.empty() && std::ranges::count(SERVED_FOLDERS, parts[2]) > 0;
        auto file = (is_built ? built_.path() : folder_) / path.substr(parts[1].size() + 2);
        if ((is_built || is_served) && fs::is_regular_file(file)) {
            return file;
        }
    }
    throw not_found("the file");
}

std::string Storage::file_url(std::string_view relative) const {
    return base_url_ + "/files/" + text::replace_all(net::percent_encode(relative), "%2F", "/");
}

fs::path Storage::find(const fs::path& parent, const std::string& name, const std::string& kind) const {
    if (folder_.empty() || !paths::is_plain_component(name) || !fs::exists(folder_ / parent / name)) {
        throw not_found(kind + " " + name);
    }
    return parent / name;
}

Json Storage::offer(const fs::path& relative) {
    if (!fs::is_directory(folder_ / relative)) {
        return describe_file(folder_ / relative, file_url(relative.native()));
    }
    const auto name = zip(folder_ / relative);
    return describe_file(built_.path() / name, base_url_ + "/built/" + name);
}

std::string Storage::zip(const fs::path& source) {
    auto members = files_below(source);
    std::erase(members, ALGORITHM_FILE);
    std::string contents;
    for (const auto& member : members) {
        contents += fmt::format("{} {}\n", files::sha256(source / member), member.native());
    }
    if (!zips_.contains(contents)) {
        const auto copy = built_.path() / fmt::format("{}-archive", ++builds_);
        fs::create_directory(copy);
        for (const auto& member : members) {
            fs::create_directories((copy / member).parent_path());
            fs::copy_file(source / member, copy / member);
        }
        zips_.emplace(contents, operations::zip_folder(copy).filename());
        fs::remove_all(copy);
    }
    return zips_.at(contents);
}

}  // namespace orvex::local_platform
