#include "orvex/io/paths.hpp"

namespace orvex::paths {

namespace fs = std::filesystem;

bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool stays_inside(std::string_view relative) {
    if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) {
        return false;
    }
    const auto normal = fs::path(relative).lexically_normal();
    return normal.empty() || *normal.begin() != "..";
}

bool contains(const fs::path& folder, const fs::path& path) {
    const auto resolve = [](const fs::path& any) { return fs::weakly_canonical(fs::absolute(any)); };
    return stays_inside(resolve(path).lexically_relative(resolve(folder)).native());
}

}  // namespace orvex::paths
