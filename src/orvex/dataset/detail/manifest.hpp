#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "orvex/base/json.hpp"

namespace orvex::setup::detail {

struct ManifestFile {
    /// Relative to the dataset folder, which it is known not to leave, and without empty or "." parts.
    std::string path;
    std::string url;
    Json etag;
};

/// The "files" of a manifest, checked as a whole.
class ManifestFiles {
public:
    ManifestFiles() = default;

    /// Throws DatasetError for a path or an address that a pull must not follow, KeyError and JsonError for a
    /// manifest of another form.
    explicit ManifestFiles(const Json& manifest);

    /// In the manifest's order.
    const std::vector<ManifestFile>& all() const { return files_; }

    /// Null for a path that is not listed.
    const ManifestFile* find(const std::string& path) const;

private:
    std::vector<ManifestFile> files_;
    std::unordered_map<std::string, std::size_t> places_;
};

/// The records of the manifest's "classes" that are no superclass. A class's index is its place here.
std::vector<Json> trained_classes(const Json& manifest);

}  // namespace orvex::setup::detail
