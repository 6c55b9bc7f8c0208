#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/base/json.hpp"

namespace orvex::setup::detail {

/// A view into the manifest that lists it.
struct ManifestFile {
    /// Relative to the dataset folder, which it is known not to leave, and without empty or "." parts.
    std::string_view path;
    std::string_view url;
    /// As JSON.
    std::string_view etag;
};

/// Whether two tags, as JSON, are the same value.
bool is_same_tag(std::string_view a, std::string_view b);

/// The spelling of `path` that a manifest's file takes, for a path that a pull may follow. Throws DatasetError.
std::string checked_path(std::string_view path);

/// The "files" of a manifest, checked as a whole. They are read from the manifest's text, which they keep, and hold
/// views into it: a dataset of millions of files is held in little more than its manifest's size.
class ManifestFiles {
public:
    ManifestFiles() = default;

    /// Throws DatasetError for a path or an address that a pull must not follow, JsonError for text that is not JSON
    /// and KeyError and JsonError for a manifest of another form.
    explicit ManifestFiles(std::string manifest);

    /// In the manifest's order.
    const std::vector<ManifestFile>& all() const { return files_; }

    /// Null for a path that is not listed.
    const ManifestFile* find(std::string_view path) const;

    /// The manifest's members other than "files", such as its "classes".
    const Json& rest() const { return rest_; }

private:
    void add(std::string_view key, std::string_view record);
    /// `text` as the manifest writes it: a view into it, or into a spelling of its own.
    std::string_view read_text(std::string_view text);
    std::string_view keep(std::string text);
    /// Places `files_`'s last in the index. False when its path is there already.
    bool index_last();

    std::unique_ptr<const std::string> text_;
    /// Texts that the manifest spells otherwise. A deque, so that none moves.
    std::deque<std::string> spellings_;
    std::vector<ManifestFile> files_;
    /// An open table of places in `files_`, each one more than its place, in the low half of a slot, with the high
    /// half of its path's hash, which places it, in the other: that spares most looks at paths. 0 marks a free slot.
    std::vector<std::uint64_t> slots_;
    Json rest_ = Json::object();
};

/// The records of the manifest's "classes" that are no superclass. A class's index is its place here.
std::vector<Json> trained_classes(const Json& manifest);

}  // namespace orvex::setup::detail
