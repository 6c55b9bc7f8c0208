#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <sys/file.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/detail/job.hpp"
#include "orvex/dataset/detail/layout_folder.hpp"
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

/// A layout goes into a folder, or where nothing is yet. A link to a folder stands for that folder.
void refuse_what_is_no_folder(const fs::path& target) {
    std::error_code absent;
    if (fs::exists(fs::symlink_status(target, absent)) && !fs::is_directory(target, absent)) {
        throw DatasetError(fmt::format("won't write the layout to {}: it is no folder", target.string()));
    }
}

Task<> convert(Conversion conversion, const Layout& layout, bool from_cli) {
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
    refuse_what_is_no_folder(conversion.target);

    // Two translations into one folder take turns, so that each ends with a whole layout or fails.
    std::optional<TakenFolder> taken;
    std::optional<LayoutFolder> folder;
    const ScopeExit unlock([&] {
        if (taken) {
            ::flock(taken->lock.descriptor(), LOCK_UN);
        }
    });
    try {
        taken = co_await take_folder(conversion.target, "translation");
        folder.emplace(conversion.target, taken->is_new);
        // From the command line the output may be any folder of the user's; a session's own folder was written by
        // translations alone, also before they marked it.
        folder->make_way(layout, /*unmarked_is_layout=*/!from_cli);
        layout.convert(conversion);
        folder->seal(layout);
    } catch (...) {
        // An interrupt too: the layout would be left without its configuration. On a full disk what was written holds
        // the space that the next try needs. What went wrong is what to tell, whatever the removal meets.
        const bool cleared = !folder || folder->discard();
        if (is_interrupt(std::current_exception())) {
            log::info(cleared ? fmt::format("the translation was interrupted, and left no part of a layout in {}",
                                            conversion.target.string())
                              : "the translation was interrupted, and left what is named above");
        }
        rethrow_naming_full_disk(conversion.target);
    }
}

Task<> translate_folders(const Json& args) {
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
    return convert(conversion, *layout, /*from_cli=*/true);
}

Task<> translate_pulled_dataset(const Json& args) {
    const auto& format = json::text_at(args, "label_format");
    const Conversion conversion{pulled_folder(args), dataset_folder(args, format), json::text_at(args, "dataset")};
    if (const auto* layout = std::ranges::find(LAYOUTS, format, &Layout::label_format); layout != LAYOUTS.end()) {
        co_await convert(conversion, *layout, /*from_cli=*/false);
        co_return;
    }
    // An algorithm with another format reads the dataset as it was pulled, and must not find a stale copy.
    if (io_info::folder_exists(conversion.source) && io_info::folder_exists(conversion.target) &&
        !holds_source_data(conversion, Source::EVERY_FILE)) {
        operations::remove_folder(conversion.target);
    }
}

Task<> translate_dataset(Json args, bool from_cli) {
    co_await (from_cli ? translate_folders(args) : translate_pulled_dataset(args));
    log::info("dataset translated successfully");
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
