#include "orvex/containers/image.hpp"

#include <vector>

namespace orvex::docker::image {
namespace {

std::optional<std::vector<std::string>> find_names(const std::string& id_or_name) {
    try {
        return client::get().image_names(id_or_name);
    } catch (const NotFound&) {
        return std::nullopt;
    }
}

}  // namespace

bool exists(const std::string& image_name) {
    return find_names(image_name).has_value();
}

std::string get_name(const Image& image) {
    if (image.id.starts_with(image.reference) || image.id.starts_with("sha256:" + image.reference)) {
        if (const auto names = find_names(image.id); names && !names->empty()) {
            return names->front();
        }
    }
    return image.reference;
}

bool is_an_algorithm(std::string_view image_name) {
    return image_name.starts_with(ALGORITHM_PREFIX);
}

std::string get_algorithm_name(std::string_view image_name) {
    const auto name = image_name.substr(ALGORITHM_PREFIX.size());
    return std::string(name.substr(0, name.find_first_of(":@")));
}

}  // namespace orvex::docker::image
