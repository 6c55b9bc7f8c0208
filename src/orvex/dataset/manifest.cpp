/*
 * Reads a dataset manifest into a list of files that can be looked up by path. The constructor
 * walks the JSON text and hands each entry under "files" to add, which checks it, appends it to
 * files_ and has index_last enter it in the hash table slots_; other members go to rest_. Paths,
 * addresses and tags are views into text_ or spellings_, so both must outlive every use of a file.
 * find then searches the same table that index_last fills.
 */
#include "orvex/dataset/detail/manifest.hpp"

#include <bit>
#include <functional>

#include <fmt/format.h>

#include "orvex/base/text.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/paths.hpp"

namespace orvex::setup::detail {
namespace {

[[noreturn]] void refuse(std::string_view path, std::string_view reason) {
    throw DatasetError(fmt::format("the dataset manifest is refused: {} {}", json::dump(std::string(path)), reason));
}

bool is_web_address(std::string_view url) {
    const auto start = text::lower(url.substr(0, std::string_view("https://").size()));
    return start.starts_with("http://") || start == "https://";
}

/// Calls `part` with each part of `path` between its "/"s, and stops at the first for which it returns false.
void for_each_part(std::string_view path, const std::function<bool(std::string_view)>& part) {
    for (std::size_t start = 0;;) {
        const auto end = path.find('/', start);
        // For the last part end is npos, and substr cuts the oversized length at the end of the
        // path. After a trailing "/" the start equals the size, which still gives a valid, empty
        // part.
        if (!part(path.substr(start, end - start)) || end == std::string_view::npos) {
            return;
        }
        start = end + 1;
    }
}

bool is_spare(std::string_view part) {
    return part.empty() || part == ".";
}

std::uint64_t hash_of(std::string_view path) {
    return std::hash<std::string_view>{}(path);
}

/// The part of a slot that holds a place.
constexpr std::uint64_t PLACE = 0xFFFF'FFFF;

}  // namespace

bool is_same_tag(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    // Texts that need no unescaping are the same only when spelled alike; other values may be spelled otherwise.
    if (json::plain_text(a) && json::plain_text(b)) {
        return false;
    }
    return json::equal(json::parse(a), json::parse(b));
}

/// Gives each file one spelling, so that comparing paths is comparing files.
std::string checked_path(std::string_view path) {
    // Without a "/" rfind gives npos, and adding 1 wraps to 0, so the whole path is checked as the
    // file name.
    if (path.empty() || path.front() == '/' || !paths::is_plain_component(path.substr(path.rfind('/') + 1))) {
        refuse(path, "is not the relative path of a file");
    }
    bool is_spelled_so = true;
    for_each_part(path, [&](std::string_view part) {
        if (is_spare(part)) {
            is_spelled_so = false;
        } else if (!paths::is_plain_component(part)) {
            refuse(path, "is not a path inside the dataset folder");
        }
        return true;
    });
    // "a//b/./c" is rebuilt here as "a/b/c". A path with no spare parts stops after its first
    // part, which is all the check of own names needs, and is returned as it came.
    std::string spelling;
    for_each_part(path, [&](std::string_view part) {
        if (!is_spare(part)) {
            spelling.append(spelling.empty() ? "" : "/").append(part);
        }
        return !is_spelled_so;  // Only the first part is wanted then.
    });
    if (is_own_name(spelling.substr(0, spelling.find('/')))) {
        refuse(path, "names one of the pull's own files");
    }
    return is_spelled_so ? std::string(path) : spelling;
}

// The text lives on the heap so that moving this object leaves its characters, and the views into
// them, in place.
ManifestFiles::ManifestFiles(std::string manifest) : text_(std::make_unique<const std::string>(std::move(manifest))) {
    bool has_files = false;
    const auto add_file = [&](std::string_view path, std::string_view record) { add(path, record); };
    const auto member = [&](std::string_view key, std::string_view value) {
        const auto name = read_text(key);
        if (name != "files") {
            rest_[std::string(name)] = json::parse(value);
            return;
        }
        files_.clear();  // Of an earlier "files", which the last replaces.
        slots_.clear();
        has_files = true;
        if (value.empty()) {
            return;  // Its files come next.
        }
        if (!value.starts_with('{')) {
            throw JsonError("\"files\" is not an object");
        }
        json::for_each_member(value, add_file);
    };
    json::for_each_member(*text_, member, "files", add_file);
    if (!has_files) {
        throw KeyError("\"files\" is missing");
    }
}

// Takes the raw JSON of one entry. A repeated "url" or "etag" replaces the earlier one, and the
// tag stays undecoded, quotes included, which is the form is_same_tag compares.
void ManifestFiles::add(std::string_view key, std::string_view record) {
    const auto listed = read_text(key);
    std::optional<std::string_view> url;
    std::optional<std::string_view> etag;
    if (record.starts_with('{')) {
        json::for_each_member(record, [&](std::string_view name, std::string_view value) {
            if (const auto field = read_text(name); field == "url") {
                if (!value.starts_with('"')) {
                    throw JsonError("\"url\" is not a text");
                }
                url = read_text(value);
            } else if (field == "etag") {
                etag = value;
            }
        });
    }
    if (!url) {
        throw KeyError("\"url\" is missing");
    }
    if (!etag) {
        throw KeyError("\"etag\" is missing");
    }
    auto path = checked_path(listed);
    // The listed view is reused when the spelling did not change; otherwise the new path needs an
    // owner that outlasts this call.
    const ManifestFile file{path == listed ? listed : keep(std::move(path)), *url, *etag};
    if (!is_web_address(file.url)) {
        refuse(listed, "has an address that is neither http nor https");
    }
    // Appended before indexing, because index_last reads the path from the back of files_ and
    // takes the size as its position. For a duplicate it removes the entry again.
    files_.push_back(file);
    if (!index_last()) {
        refuse(listed, "is listed twice");
    }
}

std::string_view ManifestFiles::read_text(std::string_view text) {
    if (const auto plain = json::plain_text(text)) {
        return *plain;
    }
    const auto value = json::parse(text);
    if (!value.is_string()) {
        throw JsonError("a value is not a text");
    }
    return keep(value.get<std::string>());
}

// The returned view stays good only while spellings_ keeps its elements where they are, since a
// short string holds its characters inside itself.
std::string_view ManifestFiles::keep(std::string text) {
    return spellings_.emplace_back(std::move(text));
}

// A slot holds the upper half of the path's hash above the file's position counted from 1, so 0
// can mean empty. The size is a power of two, which lets the mask stand in for a remainder: the
// third file needs 6 slots and grows the table from 4 to 8.
bool ManifestFiles::index_last() {
    const auto mask = [&] { return slots_.size() - 1; };
    if (files_.size() * 2 > slots_.size()) {  // Kept at most half full, so that a search ends soon.
        std::vector<std::uint64_t> grown(std::bit_ceil(files_.size() * 2));
        for (const auto slot : slots_) {
            if (slot != 0) {
                // The search starts from the upper hash bits because the slot keeps them, so
                // growing never hashes a path again.
                auto place = (slot >> 32) & (grown.size() - 1);
                while (grown[place] != 0) {
                    place = (place + 1) & (grown.size() - 1);
                }
                grown[place] = slot;
            }
        }
        slots_ = std::move(grown);
    }
    const auto& path = files_.back().path;
    const auto hash = hash_of(path);
    auto place = (hash >> 32) & mask();
    for (; slots_[place] != 0; place = (place + 1) & mask()) {
        // Paths are compared only when the stored hash halves agree.
        if ((slots_[place] & ~PLACE) == (hash & ~PLACE) && files_[(slots_[place] & PLACE) - 1].path == path) {
            files_.pop_back();
            return false;
        }
    }
    slots_[place] = (hash & ~PLACE) | files_.size();
    return true;
}

const ManifestFile* ManifestFiles::find(std::string_view path) const {
    // With no slots the mask would wrap to all ones and the first read would be out of range.
    if (slots_.empty()) {
        return nullptr;
    }
    const auto hash = hash_of(path);
    // Ends because a table at most half full has an empty slot to meet.
    for (auto place = (hash >> 32) & (slots_.size() - 1); slots_[place] != 0;
         place = (place + 1) & (slots_.size() - 1)) {
        if (const auto slot = slots_[place]; (slot & ~PLACE) == (hash & ~PLACE)) {
            if (const auto& file = files_[(slot & PLACE) - 1]; file.path == path) {
                return &file;
            }
        }
    }
    return nullptr;
}

// Keeps the manifest's order and drops records whose "is_superclass" is truthy.
std::vector<Json> trained_classes(const Json& manifest) {
    std::vector<Json> classes;
    std::ranges::copy_if(json::list_at(manifest, "classes"), std::back_inserter(classes),
                         [](const Json& record) { return !json::is_truthy(json::at(record, "is_superclass")); });
    return classes;
}

}  // namespace orvex::setup::detail
