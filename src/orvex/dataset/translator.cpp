#include <algorithm>

#include <fmt/format.h>

#include "orvex/base/log.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/detail/job.hpp"
#include "orvex/dataset/detail/layouts.hpp"
#include "orvex/dataset/detail/sync.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/io/paths.hpp"
#include "orvex/platform/constants.hpp"

namespace orvex::setup {
namespace {

namespace fs = std::filesystem;
using namespace detail;

/// What a layout is made from.
enum class Source { MANIFEST_AND_SPLITS, EVERY_FILE };

struct Layout {
    std::string_view label_format;
    void (*convert)(const Conversion&);
    Source source;
};

constexpr std::array<Layout, 3> LAYOUTS{{{"yolo_darknet", to_yolo_darknet, Source::MANIFEST_AND_SPLITS},
                                         {"yolov8", to_yolov8, Source::MANIFEST_AND_SPLITS},
                                         {"paddleocr", to_paddle_ocr, Source::EVERY_FILE}}};

bool overlap(const fs::path& a, const fs::path& b) {
    return paths::contains(a, b) || paths::contains(b, a);
}

/// Datasets are often put together from links.
bool is_linked_from(const fs::path& source, const fs::path& target) {
    return std::ranges::any_of(fs::recursive_directory_iterator(source), [&](const fs::directory_entry& entry) {
        std::error_code broken;
        return entry.is_symlink() && entry.exists(broken) && overlap(entry, target);
    });
}

bool holds_source_data(const Conversion& conversion, Source kind) {
    const auto& [source, target, dataset] = conversion;
    if (paths::contains(target, source) || std::ranges::any_of(SPLITS, [&](auto split) {
            return overlap(conversion.source / split, conversion.target);
        })) {
        return true;
    }
    if (!io_info::folder_exists(target) || fs::is_empty(target)) {
        return false;
    }
    return (kind == Source::EVERY_FILE && paths::contains(source, target)) || is_linked_from(source, target);
}

/// From the command line the output may be any folder, and a translation must not take what it didn't write: only an
/// empty folder or a layout may be replaced. A link to a folder stands for that folder. Tells whether the output stays,
/// as an empty folder of the user's or a link does, so that only what is in it goes.
bool make_way_for_layout(const fs::path& target) {
    std::error_code absent;
    const auto status = fs::symlink_status(target, absent);
    if (status.type() == fs::file_type::not_found) {
        return false;
    }
    if (!fs::is_directory(target, absent)) {
        throw DatasetError(fmt::format("won't write the layout to {}: it is no folder", target.string()));
    }
    if (fs::is_empty(target)) {
        return true;
    }
    if (!io_info::file_exists(target / LAYOUT_MARK)) {
        throw DatasetError(
            fmt::format("won't replace {}: it holds files that no translation wrote; name a new or empty "
                        "folder, or a layout",
                        target.string()));
    }
    if (!fs::is_symlink(status)) {
        operations::remove_folder(target);
        return false;
    }
    for (const auto& entry : std::vector<fs::path>(fs::directory_iterator(target), {})) {
        if (fs::is_directory(fs::symlink_status(entry))) {
            operations::remove_folder(entry);
        } else {
            operations::remove_file(entry);
        }
    }
    return true;
}

/// Removes what a translation that did not end wrote: part of a layout is of no use, and must not pass for one.
void discard(const fs::path& target, bool keep_folder) {
    std::error_code ignored;
    if (!keep_folder) {
        fs::remove_all(target, ignored);
        return;
    }
    for (fs::directory_iterator entry(target, ignored), end; entry != end; entry.increment(ignored)) {
        fs::remove_all(*entry, ignored);
    }
}

void convert(const Conversion& conversion, const Layout& layout, bool from_cli) {
    if (!io_info::folder_exists(conversion.source)) {
        throw DatasetError("there is no dataset folder at " + conversion.source.string());
    }
    // Most likely the two folders were mixed up, and the target is the dataset.
    if (layout.source == Source::MANIFEST_AND_SPLITS && !io_info::file_exists(conversion.source / MANIFEST)) {
        throw_with_cause(unreadable_manifest(conversion.source), "there is no such file");
    }
    if (holds_source_data(conversion, layout.source)) {
        throw DatasetError(fmt::format("replacing {} would remove or change files of the dataset at {}",
                                       conversion.target.string(), conversion.source.string()));
    }
    english_dictionary();  // A broken installation must fail before it has removed anything.
    const bool keep_folder = from_cli && make_way_for_layout(conversion.target);
    if (!from_cli && io_info::folder_exists(conversion.target)) {
        operations::remove_folder(conversion.target);
    }
    try {
        operations::create_folder_if_it_doesnt_exist(conversion.target);
        files::write(conversion.target / LAYOUT_MARK, std::string(layout.label_format) + "\n");
        layout.convert(conversion);
    } catch (...) {
        // An interrupt too: the layout would be left without its configuration. On a full disk what was written holds
        // the space that the next try needs. What went wrong is what to tell, whatever the removal meets.
        discard(conversion.target, keep_folder);
        rethrow_naming_full_disk(conversion.target);
    }
}

void translate_folders(const Json& args) {
    const Conversion conversion{json::text_at(args, "input"), json::text_at(args, "output")};
    const auto& format = json::text_at(args, "format");
    const auto* layout = std::ranges::find(LAYOUTS, format, &Layout::label_format);
    if (layout == LAYOUTS.end()) {
        throw DatasetError(
            fmt::format("the format \"{}\" is unknown; choose from {}", format, fmt::join(label_formats(), ", ")));
    }
    if (conversion.target.empty()) {
        throw DatasetError("the output folder has no name");
    }
    convert(conversion, *layout, /*from_cli=*/true);
}

void translate_pulled_dataset(const Json& args) {
    const auto& format = json::text_at(args, "label_format");
    const Conversion conversion{pulled_folder(args), dataset_folder(args, format), json::text_at(args, "dataset")};
    if (const auto* layout = std::ranges::find(LAYOUTS, format, &Layout::label_format); layout != LAYOUTS.end()) {
        return convert(conversion, *layout, /*from_cli=*/false);
    }
    // An algorithm with another format reads the dataset as it was pulled, and must not find a stale copy.
    if (io_info::folder_exists(conversion.source) && io_info::folder_exists(conversion.target) &&
        !holds_source_data(conversion, Source::EVERY_FILE)) {
        operations::remove_folder(conversion.target);
    }
}

Task<> translate_dataset(Json args, bool from_cli) {
    if (from_cli) {
        translate_folders(args);
    } else {
        translate_pulled_dataset(args);
    }
    log::info("dataset translated successfully");
    co_return;
}

}  // namespace

std::vector<std::string> label_formats() {
    std::vector<std::string> formats;
    formats.reserve(LAYOUTS.size());
    for (const auto& layout : LAYOUTS) {
        formats.emplace_back(layout.label_format);
    }
    return formats;
}

DatasetTranslator::DatasetTranslator(Json args, TranslatorOptions options)
    : args_(std::move(args)), options_(std::move(options)), job_(std::make_shared<Job>()) {}

Task<> DatasetTranslator::translate() {
    job_->start(translate_dataset(args_, options_.from_cli), options_.remote,
                {constants::TRANSLATING_DATASET, constants::DATASET_TRANSLATED});
    co_return;
}

Task<> DatasetTranslator::cancel() {
    co_return job_->cancel();
}

bool DatasetTranslator::translating() const {
    return job_->unfinished();
}

std::exception_ptr DatasetTranslator::error() const {
    return job_->error();
}

Task<> DatasetTranslator::wait() const {
    return job_->wait();
}

}  // namespace orvex::setup
