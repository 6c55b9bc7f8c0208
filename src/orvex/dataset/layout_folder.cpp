#include "orvex/dataset/detail/layout_folder.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <unistd.h>

#include "orvex/base/log.hpp"
#include "orvex/base/text.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/io/paths.hpp"

namespace orvex::setup::detail {
namespace {

namespace fs = std::filesystem;

// The mark is text: the format on the first line, then the layout's places at the top of the folder, then, once the
// layout is whole, the files it holds, one a line, and a line that no file's can be, so that a list cut short is known.
// A mark of the first form holds the format alone.
constexpr std::string_view PLACES = "places:";
constexpr std::string_view FILES = "files:";
constexpr std::string_view END = ".";

struct Mark {
    std::set<std::string> places;
    /// Known once the layout was whole.
    std::optional<std::set<std::string>> files;
};

std::set<std::string> places_of(const Layout& layout) {
    return {layout.entries.begin(), layout.entries.end()};
}

/// A line feed would end the line, and a backslash says that one is meant.
std::string escaped(std::string_view path) {
    return text::replace_all(text::replace_all(path, "\\", "\\\\"), "\n", "\\n");
}

std::string unescaped(std::string_view line) {
    std::string path;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) {
            path += line[++at] == 'n' ? '\n' : line[at];
        } else {
            path += line[at];
        }
    }
    return path;
}

/// The mark is the translation's own file: anything else in its place is the user's, and never followed.
bool is_mark_a_file(const fs::path& folder) {
    std::error_code absent;
    const auto status = fs::symlink_status(folder / LAYOUT_MARK, absent);
    return !fs::exists(status) || fs::is_regular_file(status);
}

/// Throws DatasetError for a folder that holds what no translation wrote.
[[noreturn]] void refuse_as_foreign(const fs::path& folder) {
    throw DatasetError(fmt::format(
        "won't replace {}: it holds files that no translation wrote; name a new or empty folder, or a layout",
        folder.string()));
}

bool is_layout_place(std::string_view name) {
    return std::ranges::any_of(
        LAYOUTS, [&](const Layout& layout) { return std::ranges::find(layout.entries, name) != layout.entries.end(); });
}

/// A file that a layout holds lies below one of its places, named by plain names alone.
bool is_in_places(const std::string& file, const std::set<std::string>& places) {
    const fs::path path(file);
    return !path.empty() && places.contains(path.begin()->native()) &&
           std::ranges::all_of(path, [](const fs::path& part) { return paths::is_plain_component(part.native()); });
}

/// The mark lies in a folder that others may write, and is read as input: one that names anything but a layout's
/// places, or a file outside them, is no translation's, and is refused rather than followed.
std::optional<Mark> read_mark(const fs::path& folder) {
    const auto file = folder / LAYOUT_MARK;
    if (!io_info::file_exists(file)) {
        return std::nullopt;
    }
    const auto contents = files::read(file);
    const auto lines = text::split(contents, '\n');
    Mark mark;
    std::size_t line = 1;
    if (line < lines.size() && lines[line].starts_with(PLACES)) {
        for (const auto place : text::split(lines[line].substr(PLACES.size()), ' ')) {
            if (place.empty()) {
                continue;
            }
            if (!is_layout_place(place)) {
                refuse_as_foreign(folder);
            }
            mark.places.emplace(place);
        }
        ++line;
    } else {
        // The format alone, or a mark cut short: the places of its layout, or of any.
        const auto* layout = std::ranges::find(LAYOUTS, lines.front(), &Layout::label_format);
        for (const auto& candidate : LAYOUTS) {
            if (layout == LAYOUTS.end() || &candidate == layout) {
                mark.places.insert(candidate.entries.begin(), candidate.entries.end());
            }
        }
        return mark;
    }
    if (line < lines.size() && lines[line] == FILES) {
        std::set<std::string> listed;
        for (++line; line < lines.size() && lines[line] != END; ++line) {
            auto path = unescaped(lines[line]);
            if (!is_in_places(path, mark.places)) {
                refuse_as_foreign(folder);
            }
            listed.insert(std::move(path));
        }
        if (line < lines.size()) {
            mark.files = std::move(listed);
        }
    }
    return mark;
}

void write_mark(const fs::path& folder, std::string_view format, const std::set<std::string>& places,
                const std::set<std::string>* layout_files) {
    auto contents = fmt::format("{}\n{} {}\n", format, PLACES, fmt::join(places, " "));
    if (layout_files != nullptr) {
        contents += FILES;
        contents += '\n';
        for (const auto& file : *layout_files) {
            contents += escaped(file) + '\n';
        }
        contents += END;
        contents += '\n';
    }
    // Beside it and renamed, so that a power cut leaves the old mark or the new one: a torn one would give the user's
    // files in the layout's places to the layout.
    try {
        files::replace(folder / LAYOUT_MARK, contents);
    } catch (const std::system_error& failure) {
        throw std::system_error(failure.code(), folder.string());  // The user named the folder, and never its mark.
    }
}

/// Calls `found` with the path, relative to `folder`, of each file or link at or below the place.
void for_each_file(const fs::path& folder, const std::string& place,
                   const std::function<void(const std::string&)>& found) {
    const auto top = folder / place;
    std::error_code absent;
    const auto status = fs::symlink_status(top, absent);
    if (!fs::exists(status)) {
        return;
    }
    if (!fs::is_directory(status)) {
        return found(place);
    }
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        if (!entry.is_directory() || entry.is_symlink()) {
            found((fs::path(place) / entry.path().lexically_relative(top)).string());
        }
    }
}

/// What trainers leave in a layout, and read again only from it, goes with it: Ultralytics' label cache in a split
/// folder, and with `cache=disk` its images decoded beside each image. `stems` are the layout's files without their
/// extensions.
bool is_trainers(const fs::path& file, const std::set<std::string>& stems) {
    if (file.extension() == ".cache") {
        return std::distance(file.begin(), file.end()) == 2;
    }
    return file.extension() == ".npy" && stems.contains(fs::path(file).replace_extension().string());
}

/// What a replacement would take that no translation wrote: things where the layout goes, and things added to the
/// earlier layout.
std::vector<std::string> in_the_way(const fs::path& folder, const Mark& earlier, const Layout& layout) {
    std::vector<std::string> foreign;
    for (const auto name : layout.entries) {
        std::error_code absent;
        if (!earlier.places.contains(std::string(name)) && fs::exists(fs::symlink_status(folder / name, absent))) {
            foreign.emplace_back(name);
        }
    }
    if (earlier.files) {
        std::set<std::string> stems;
        for (const auto& file : *earlier.files) {
            stems.insert(fs::path(file).replace_extension().string());
        }
        for (const auto& place : earlier.places) {
            for_each_file(folder, place, [&](const std::string& file) {
                if (!earlier.files->contains(file) && !is_trainers(file, stems)) {
                    foreign.push_back(file);
                }
            });
        }
    }
    std::ranges::sort(foreign);
    return foreign;
}

/// Throws DatasetError for files of the user's in the way of the layout.
[[noreturn]] void refuse(const fs::path& folder, const std::vector<std::string>& foreign) {
    const auto first = (folder / foreign.front()).string();
    throw DatasetError(
        foreign.size() == 1
            ? fmt::format("won't replace the layout in {}: {} is in its way, and no translation wrote it; move it "
                          "out of the folder first",
                          folder.string(), first)
            : fmt::format("won't replace the layout in {}: {} and {} more files are in its way, and no "
                          "translation wrote them; move them out of the folder first",
                          folder.string(), first, foreign.size() - 1));
}

void remove_place(const fs::path& path) {
    std::error_code absent;
    const auto status = fs::symlink_status(path, absent);
    if (fs::is_directory(status)) {
        operations::remove_folder(path);
    } else if (fs::exists(status)) {
        operations::remove_file(path);
    }
}

}  // namespace

LayoutFolder::LayoutFolder(fs::path folder, bool is_new) : folder_(std::move(folder)), is_new_(is_new) {}

void LayoutFolder::make_way(const Layout& layout, bool unmarked_is_layout) {
    if (!is_mark_a_file(folder_)) {
        refuse(folder_, {std::string(LAYOUT_MARK)});
    }
    auto earlier = read_mark(folder_);
    was_layout_ = earlier.has_value();
    if (!earlier && fs::is_empty(folder_)) {
        earlier.emplace();
    } else if (!earlier && unmarked_is_layout) {
        earlier = Mark{places_of(layout)};
    } else if (!earlier) {
        refuse_as_foreign(folder_);
    }
    if (const auto foreign = in_the_way(folder_, *earlier, layout); !foreign.empty()) {
        refuse(folder_, foreign);
    }

    // Should this translation end before its layout is whole, the mark tells the next one what is whose.
    format_ = layout.label_format;
    auto written = earlier->places;
    written.insert(layout.entries.begin(), layout.entries.end());
    files::remove_drafts(folder_);  // Of a mark that a power cut or a killed translation left unfinished.
    write_mark(folder_, layout.label_format, written, nullptr);
    written_ = std::move(written);
    for (const auto& place : earlier->places) {
        try {
            remove_place(folder_ / place);
        } catch (...) {
            unremoved_ = place;
            throw;
        }
    }
}

void LayoutFolder::seal(const Layout& layout) {
    std::set<std::string> layout_files;
    for (const auto name : layout.entries) {
        for_each_file(folder_, std::string(name), [&](const std::string& file) { layout_files.insert(file); });
    }
    write_mark(folder_, layout.label_format, places_of(layout), &layout_files);
}

bool LayoutFolder::discard() noexcept {
    bool whole = true;
    const auto remove = [&](const fs::path& path, bool is_told) {
        std::error_code failure;
        fs::remove_all(path, failure);
        if (failure && !is_told) {
            log::error(fmt::format("couldn't remove {}: {}", path.string(), failure.message()));
        }
        whole = whole && !failure;
    };
    try {
        if (written_) {
            std::set<std::string> left;
            for (const auto& place : *written_) {
                remove(folder_ / place, place == unremoved_);
                std::error_code absent;
                if (fs::exists(fs::symlink_status(folder_ / place, absent))) {
                    left.insert(place);
                }
            }
            const bool holds_more = std::ranges::any_of(
                fs::directory_iterator(folder_),
                [](const fs::directory_entry& entry) { return entry.path().filename() != LAYOUT_MARK; });
            // What could not be removed stays the translations', for the next one to replace. Beside what stays of the
            // user's, a layout folder stays one, empty, for the next translation.
            if (!left.empty()) {
                write_mark(folder_, format_, left, nullptr);
            } else if (was_layout_ && holds_more) {
                const std::set<std::string> none;
                write_mark(folder_, format_, {}, &none);
            } else {
                remove(folder_ / LAYOUT_MARK, false);
            }
        }
    } catch (const std::exception&) {
        log::error(message_of(std::current_exception()));
        whole = false;
    }
    // Only while empty, and never a link. One named "x/." was made for the translation as "x", but "." stays.
    if (is_new_) {
        ::rmdir(folder_.lexically_normal().c_str());
    } else if (was_layout_ && written_) {
        ::rmdir(folder_.c_str());
    }
    return whole;
}

}  // namespace orvex::setup::detail
