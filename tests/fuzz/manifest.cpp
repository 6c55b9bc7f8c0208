/*
 * Parses a manifest and checks that each path it accepts is normalised, stays inside the folder,
 * avoids reserved names and is found again as the same entry.
 */
#include "orvex/dataset/detail/manifest.hpp"

#include "orvex/dataset/detail/folders.hpp"
#include "orvex/io/paths.hpp"

#include "fuzz.hpp"

void fuzz(std::string_view input) {
    using namespace orvex;
    using namespace setup::detail;
    // Stays empty if the manifest is refused, so the loop below has nothing to check.
    ManifestFiles files;
    try {
        files = ManifestFiles(std::string(input));
        trained_classes(files.rest());
    } catch (const Error&) {
    }
    for (const auto& file : files.all()) {
        const auto path = std::filesystem::path(file.path).lexically_normal();
        if (path != file.path || !path.has_filename() || !paths::stays_inside(file.path) ||
            is_own_name(path.begin()->native()) || files.find(file.path) != &file) {
            throw Error("accepted the path " + std::string(file.path));
        }
    }
}
