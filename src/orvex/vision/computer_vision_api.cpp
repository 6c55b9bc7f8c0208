/*
 * Turns an algorithm name, a version, a dataset and a weights tag into paths under the system
 * folder. The constructor and set_version fix the version folder, and get_training_path and the
 * weights lookups build on it, so their results follow the version selected last. Code and dataset
 * paths don't depend on the version.
 */
#include "orvex/vision/computer_vision_api.hpp"

#include <algorithm>
#include <locale>

#include <fmt/format.h>

#include "orvex/base/text.hpp"
#include "orvex/data/config.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/paths.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Goes by code points so that letters outside ASCII are lowered too, and puts the replacement
// character where one can't be decoded. "My Net" becomes "my-net".
std::string folder_name_of(std::string_view algorithm_name) {
    // Made once, at the first call. The standard library throws std::runtime_error where the
    // system lacks this locale.
    static const std::locale UNICODE("C.UTF-8");
    std::string name;
    while (!algorithm_name.empty()) {
        const auto character = text::take_code_point(algorithm_name).value_or(text::REPLACEMENT_CHARACTER);
        text::append_utf8(name, character == ' ' ? '-' : std::tolower(static_cast<wchar_t>(character), UNICODE));
    }
    return name;
}

DatasetNotFound no_dataset(const std::string& dataset) {
    return DatasetNotFound(fmt::format("no folder found for {} dataset", dataset));
}

WeightsNotFound no_weights(const std::string& weights, const std::string& algorithm_name) {
    return WeightsNotFound(fmt::format("no weights with tag {} found for {}", weights, algorithm_name));
}

struct WeightsPlace {
    fs::path folder;
    fs::path path;
};

// Missing parts fall back to "default" and "best": the tag "cats" gives the folder
// training/cats/default/best, and "cats:run1:v2" gives training/cats/run1/v2.
WeightsPlace locate_weights(const ComputerVisionAPI& api, const std::string& weights) {
    const auto parts = text::split(weights, ':');
    if (parts.size() > 3) {
        throw BadWeightsTagFormat("bad weights format " + weights);
    }
    // Must come before get_training_path, which would report a bad dataset part as DatasetNotFound
    // instead of WeightsNotFound.
    if (!std::all_of(parts.begin(), parts.end(), paths::stays_inside)) {
        throw no_weights(weights, api.algorithm_name());
    }
    const std::string_view experiment = parts.size() > 1 ? parts[1] : "default";
    const std::string_view version = parts.size() > 2 ? parts[2] : "best";
    const auto folder = api.get_training_path(std::string(parts[0])) / experiment / version;
    // The version names both the folder and the entry in it, so "cats" ends in best/best.
    return {.folder = folder, .path = folder / version};
}

}  // namespace

ComputerVisionAPI::ComputerVisionAPI(std::string_view algorithm_name, std::string subfield_name,
                                     const std::string& version)
    : subfield_name_(std::move(subfield_name)), algorithm_name_(folder_name_of(algorithm_name)) {
    // Runs in the body because the version folder is built from the names that the initializers
    // set.
    set_version(version, false);
}

// A name or version that leads out throws before anything is assigned, so the former selection
// stays.
void ComputerVisionAPI::set_version(const std::string& version, bool check_existance) {
    const auto missing = fmt::format("no version named {} found for {}", version, algorithm_name_);
    if (!paths::stays_inside(subfield_name_) || !paths::stays_inside(algorithm_name_) ||
        !paths::stays_inside(version)) {
        throw AlgorithmVersionNotFound(missing);
    }
    version_ = version;
    version_path_ = algorithm_folder() / "versions" / version;
    if (check_existance && !io_info::folder_exists(version_path_)) {
        throw AlgorithmVersionNotFound(missing);
    }
}

fs::path ComputerVisionAPI::get_weights_path(const std::string& weights) const {
    const auto place = locate_weights(*this, weights);
    // Only the folder is tested; the returned path inside it may still be absent.
    if (!io_info::folder_exists(place.folder)) {
        throw no_weights(weights, algorithm_name_);
    }
    return place.path;
}

fs::path ComputerVisionAPI::get_weights_destination(const std::string& weights) const {
    return locate_weights(*this, weights).path;
}

fs::path ComputerVisionAPI::get_dataset_path(const std::string& dataset) const {
    return get_dataset_path(dataset, config::dataset_format_path_name);
}

fs::path ComputerVisionAPI::get_dataset_path(const std::string& dataset, const std::string& label_format) const {
    auto folder = subfield_folder() / "datasets" / dataset / "formats" / label_format;
    // The names are tested first, so the disk isn't asked about a folder outside.
    if (!paths::stays_inside(dataset) || !paths::stays_inside(label_format) || !io_info::folder_exists(folder)) {
        throw no_dataset(dataset);
    }
    return folder;
}

fs::path ComputerVisionAPI::get_training_path(const std::string& dataset) const {
    if (!paths::stays_inside(dataset)) {
        throw no_dataset(dataset);
    }
    return version_path_ / "training" / dataset;
}

fs::path ComputerVisionAPI::get_code_path() const {
    return algorithm_folder() / config::algorithm_code_folder_name;
}

fs::path ComputerVisionAPI::subfield_folder() const {
    return config::get_system_folder_path() / field_name_ / subfield_name_;
}

fs::path ComputerVisionAPI::algorithm_folder() const {
    return subfield_folder() / "algorithms" / algorithm_name_;
}

}  // namespace orvex
