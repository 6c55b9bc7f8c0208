#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/data/config.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/detail/job.hpp"
#include "orvex/dataset/detail/layout_folder.hpp"
#include "orvex/dataset/detail/layouts.hpp"
#include "orvex/dataset/detail/manifest.hpp"
#include "orvex/dataset/detail/sync.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/io/paths.hpp"
#include "orvex/loop/loop.hpp"
#include "orvex/loop/thread.hpp"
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
    const auto& source = conversion.source;
    const auto& target = conversion.target;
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

/// A layout goes into a folder, or where nothing is yet. A link that the user names stands for its folder; below a
/// dataset's own folder, a link gives way to a folder.
void refuse_what_is_no_folder(const Conversion& conversion) {
    std::error_code absent;
    const auto status = fs::symlink_status(conversion.target, absent);
    const bool gives_way = fs::is_symlink(status) && !conversion.owner.empty();
    if (fs::exists(status) && !gives_way && !fs::is_directory(conversion.target, absent)) {
        throw DatasetError(fmt::format("won't write the layout to {}: it is no folder", conversion.target.string()));
    }
}

bool is_there(const fs::path& path) {
    std::error_code absent;
    return fs::exists(fs::symlink_status(path, absent));
}

/// The path with its links resolved, as far as it exists.
fs::path resolved(const fs::path& path) {
    std::error_code unknown;
    auto folder = fs::weakly_canonical(path, unknown);
    return unknown ? fs::absolute(path).lexically_normal() : folder;
}

struct DatasetName {
    std::string name;
    std::string subfield;
};

/// Where the resolved folder lies as pulls put it: .../<subfield>/datasets/<name>/formats/<format>.
std::optional<DatasetName> name_of_dataset(const fs::path& folder) {
    const auto dataset = folder.parent_path().parent_path();
    if (folder.parent_path().filename() != "formats" || dataset.parent_path().filename() != "datasets") {
        return std::nullopt;
    }
    return DatasetName{dataset.filename().string(), dataset.parent_path().parent_path().filename().string()};
}

/// Names the dataset and the command that pulls it, where the folder lies as pulls put it.
std::string unfinished_pull(const fs::path& source, std::string_view why) {
    const auto dataset = name_of_dataset(resolved(source));
    if (!dataset) {
        return fmt::format(
            "the dataset in {} is not wholly pulled: {}; `orvex dataset pull` with its name finishes the pull",
            source.string(), why);
    }
    return fmt::format("the dataset {} is not wholly pulled: {}; `{}` finishes the pull", dataset->name, why,
                       pull_command(dataset->name, dataset->subfield));
}

/// A layout in a pulled dataset's folder would be taken for the dataset's own files: by a pull in the folder of its
/// drafts, and by a translation of the dataset in a split's images. That folder lies where pulls put datasets and holds
/// the pull's records, at the target or above it, once the links are resolved; the target need not exist. A folder of
/// the user's that merely holds a "manifest.json" is none.
void refuse_target_in_a_dataset(const fs::path& target) {
    for (auto folder = resolved(target);; folder = folder.parent_path()) {
        const auto dataset = name_of_dataset(folder);
        if (dataset && std::ranges::any_of(std::array{MANIFEST, OLD_MANIFEST, UNSYNCED}, [&](std::string_view record) {
                return io_info::file_exists(folder / record);
            })) {
            throw DatasetError(
                fmt::format("won't write the layout to {}: it is inside the pulled dataset {} ({}), whose pulls and "
                            "translations would take its files for the dataset's; name a folder outside it",
                            target.string(), dataset->name, folder.string()));
        }
        if (folder == folder.parent_path()) {
            return;
        }
    }
}

/// The files of `manifest` that are not in the open `folder`, in its order. Looked for on every core, since a look
/// costs as much as a small file's copy, and a dataset has many.
std::vector<const ManifestFile*> missing_files(const ManifestFiles& manifest, int folder) {
    const auto& files = manifest.all();
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    const auto share = (files.size() + cores - 1) / cores;
    std::vector<std::vector<const ManifestFile*>> missing(cores);
    {
        std::vector<std::jthread> lookers;
        for (std::size_t core = 0; core < cores && core * share < files.size(); ++core) {
            lookers.emplace_back([&, core] {
                std::string path;
                for (auto i = core * share; i < std::min(files.size(), (core + 1) * share); ++i) {
                    path = files[i].path;
                    if (struct stat status{}; ::fstatat(folder, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                        missing[core].push_back(&files[i]);
                    }
                }
            });
        }
    }
    std::vector<const ManifestFile*> all;
    for (const auto& part : missing) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

/// A pull that did not end leaves the record of its files that may not be on the disk, or the manifest before its own
/// beside it. One cut short while it fetched its manifest, after an earlier one had been, leaves neither; only the
/// files of the manifest that are missing tell of it. `folder` is the open source folder.
void refuse_unfinished_pull(const fs::path& source, int folder) {
    if (is_there(source / UNSYNCED) || is_there(source / OLD_MANIFEST)) {
        throw DatasetError(unfinished_pull(source, "its last pull did not end"));
    }
    if (!is_there(source / MANIFEST)) {
        return;
    }
    std::optional<ManifestFiles> manifest;
    try {
        manifest.emplace(files::read(source / MANIFEST));
    } catch (const Error&) {
        return;  // The converter tells of a manifest that it can't read, and a layout of every file needs none.
    }
    if (const auto missing = missing_files(*manifest, folder); !missing.empty()) {
        throw DatasetError(unfinished_pull(
            source, missing.size() == 1 ? fmt::format("{} of its manifest is missing", missing.front()->path)
                                        : fmt::format("{} and {} more files of its manifest are missing",
                                                      missing.front()->path, missing.size() - 1)));
    }
}

/// What a translation that is given a folder above the pulled one finds missing.
[[noreturn]] void refuse_missing_manifest(const fs::path& source) {
    for (const auto& below :
         {fs::path(config::dataset_format_path_name), "formats" / fs::path(config::dataset_format_path_name)}) {
        if (io_info::file_exists(source / below / MANIFEST)) {
            throw_with_cause(unreadable_manifest(source),
                             fmt::format("there is no such file, but there is {}: pass the folder {} as the input",
                                         (source / below / MANIFEST).string(), (source / below).string()));
        }
    }
    // Most likely the two folders were mixed up, and the target is the dataset.
    throw_with_cause(unreadable_manifest(source), "there is no such file");
}

/// An interrupt, or a cancel, which a session's stop and an interrupt of the command line's wait make.
bool is_stop(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return is_interrupt(failure);
    }
}

/// What a translation may read only while it holds the source, so that no pull changes it meanwhile.
void refuse_unfit_source(const Conversion& conversion, const Layout& layout, int source_hold) {
    refuse_unfinished_pull(conversion.source, source_hold);
    if (layout.source == Source::MANIFEST_AND_SPLITS && !io_info::file_exists(conversion.source / MANIFEST)) {
        refuse_missing_manifest(conversion.source);
    }
}

/// Two translations may each read the folder that the other writes. Each takes its two folders in the order of their
/// paths, so that neither can hold one while it waits for the other's.
bool takes_target_first(const Conversion& conversion) {
    std::error_code unknown;
    return fs::weakly_canonical(conversion.target, unknown) < fs::weakly_canonical(conversion.source, unknown);
}

/// A session's translation holds the layout for the training that reads it.
Task<LayoutHold> convert(Conversion conversion, const Layout& layout, bool from_cli) {
    if (!io_info::folder_exists(conversion.source)) {
        throw DatasetError("there is no dataset folder at " + conversion.source.string());
    }
    if (holds_source_data(conversion, layout.source)) {
        throw DatasetError(fmt::format("replacing {} would remove or change files of the dataset at {}",
                                       conversion.target.string(), conversion.source.string()));
    }
    refuse_target_in_a_dataset(conversion.target);
    english_dictionary();  // A broken installation must fail before it has removed anything.
    refuse_what_is_no_folder(conversion);

    // A pull at work leaves part of the dataset; a translation that writes the source, part of a layout. Two
    // translations into one folder take turns, so that each ends with a whole layout or fails.
    std::optional<files::File> source_hold;
    std::optional<TakenFolder> taken;
    std::shared_ptr<LayoutFolder> folder;
    const ScopeExit unlock([&] {
        if (source_hold) {
            ::flock(source_hold->descriptor(), LOCK_UN);
        }
        if (taken) {
            ::flock(taken->lock(), LOCK_UN);
        }
    });
    const auto hold_source = [&]() -> Task<> {
        source_hold = co_await share_folder(conversion.source,
                                            is_there(conversion.source / LAYOUT_MARK) ? "translation" : "pull");
        refuse_unfit_source(conversion, layout, source_hold->descriptor());
    };
    const bool target_first = takes_target_first(conversion);
    bool writing = false;
    try {
        if (!target_first) {
            co_await hold_source();  // Refused there, it has not made the target.
        }
        taken = co_await take_folder(conversion.target, "translation", conversion.owner);
        folder = std::make_shared<LayoutFolder>(conversion.target, taken->is_new);
        if (target_first) {
            co_await hold_source();
        }
        writing = true;
        // On threads of its own, so that the loop goes on with the machine's traffic, and a cancel or an interrupt
        // stops it between two files.
        co_await loop::to_stoppable_thread([conversion, &layout, folder, from_cli](std::stop_token stop) mutable {
            conversion.stop = std::move(stop);
            // From the command line the output may be any folder of the user's; a session's own folder was written
            // by translations alone, also before they marked it.
            folder->make_way(layout, /*unmarked_is_layout=*/!from_cli);
            layout.convert(conversion);
            folder->seal(layout);
        });
    } catch (...) {
        // A stop too: the layout would be left without its configuration. On a full disk what was written holds the
        // space that the next try needs. What went wrong is what to tell, whatever the removal meets.
        const bool cleared = !folder || folder->discard();
        if (is_stop(std::current_exception())) {
            log::info(!writing  ? "the translation was interrupted while it waited for its turn, and changed nothing"
                      : cleared ? fmt::format("the translation was interrupted, and left no part of a layout in {}",
                                              conversion.target.string())
                                : "the translation was interrupted, and left what is named above");
        }
        rethrow_naming_full_disk(conversion.target);
    }
    // While the folder is still this translation's alone, so that no other comes in between it and the training.
    co_return from_cli ? nullptr : std::make_shared<const MarkHold>(taken->folder);
}

Task<LayoutHold> translate_folders(const Json& args) {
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

Task<LayoutHold> translate_pulled_dataset(const Json& args) {
    const auto& format = json::text_at(args, "label_format");
    const Conversion conversion{pulled_folder(args), dataset_folder(args, format), json::text_at(args, "dataset"),
                                dataset_own_folder(args)};
    if (const auto* layout = std::ranges::find(LAYOUTS, format, &Layout::label_format); layout != LAYOUTS.end()) {
        co_return co_await convert(conversion, *layout, /*from_cli=*/false);
    }
    // An algorithm with another format reads the dataset as it was pulled, and must not find a stale copy. A link
    // there goes as a link.
    std::error_code absent;
    const auto target = fs::symlink_status(conversion.target, absent);
    if (io_info::folder_exists(conversion.source) && (fs::is_directory(target) || fs::is_symlink(target)) &&
        !holds_source_data(conversion, Source::EVERY_FILE)) {
        try {
            files::Folder(conversion.owner).remove(conversion.target.lexically_relative(conversion.owner).native());
        } catch (const std::exception&) {
            std::throw_with_nested(FolderRemovalError("couldn't remove " + conversion.target.string()));
        }
    }
    co_return nullptr;
}

Task<> translate_dataset(Json args, bool from_cli, std::shared_ptr<LayoutHold> hold) {
    *hold = co_await (from_cli ? translate_folders(args) : translate_pulled_dataset(args));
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
    job_->start(translate_dataset(args_, options_.from_cli, layout_hold_), options_.remote,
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

LayoutHold DatasetTranslator::take_layout_hold() {
    return translating() ? nullptr : std::exchange(*layout_hold_, nullptr);
}

Task<> DatasetTranslator::wait() const {
    return [](std::shared_ptr<const Job> job) -> Task<> {
        bool interrupted = false;
        try {
            co_await job->wait();
        } catch (const KeyboardInterrupt&) {
            if (job->ended()) {
                throw;
            }
            interrupted = true;
        }
        // The translation stops, undoes what it wrote and tells of it, and only then does the interrupt go on.
        if (interrupted) {
            job->cancel();
            try {
                co_await job->wait();
            } catch (...) {  // What it ends with is the cancel, or what it met before that took effect.
            }
            throw KeyboardInterrupt{};
        }
    }(job_);
}

}  // namespace orvex::setup
