#include <algorithm>
#include <cctype>
#include <future>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>

#include "orvex/base/console.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/data/config.hpp"
#include "orvex/data/environment.hpp"
#include "orvex/dataset/detail/downloads.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/detail/job.hpp"
#include "orvex/dataset/detail/sync.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/platform/constants.hpp"
#include "orvex/platform/dataset.hpp"
#include "orvex/system/process.hpp"
#include "orvex/system/system.hpp"
#include "orvex/transport/http.hpp"

namespace orvex::setup {
namespace {

namespace fs = std::filesystem;
using namespace detail;

constexpr Seconds TRY_INTERVAL{1};

/// One pull, once it has the folder to itself.
struct Pull {
    const Json& args;
    const std::string& name;
    files::Folder folder;
    int max_tries;
    std::shared_ptr<Downloads> downloads;
};

std::string time_since(Seconds start) {
    const auto elapsed = display_time((loop::now() - start).count());
    return elapsed.empty() ? "less than a second" : elapsed;
}

std::string bucket_address(const Json& args) {
    return fmt::format("{}{}-{}/projects/{}/datasets/{}",
                       settings::get("DATASET_BUCKET_PREFIX", "gs://datasets.example.com/"), environment::NAME,
                       config::api_version, json::to_text(json::at(args, "project_id")),
                       json::to_text(json::at(args, "dataset_id")));
}

void copy_from_bucket(const Pull& pull) {
    log::info(fmt::format("pulling {} dataset...", pull.name));
    const auto start = loop::now();
    const auto bucket = bucket_address(pull.args);

    forget_manifests(pull.folder);  // The copy writes over the files that they vouch for.
    const auto copy =
        system::run_command(process::command_line({"gcloud", "alpha", "storage", "cp", "-r", bucket + "/train",
                                                   bucket + "/valid", bucket + "/test", pull.folder.path()}));
    if (copy.status != 0) {
        throw DatasetError(
            fmt::format("couldn't copy the dataset from {}: gcloud ended with status {}", bucket, copy.status));
    }

    const Json manifest{{"files", Json::object()}, {"classes", json::at(pull.args, "classes")}};
    try {
        pull.folder.replace(MANIFEST, json::dump(manifest, 4));
    } catch (const std::exception&) {
        std::throw_with_nested(
            JSONFileCreationError("couldn't save json data to " + (pull.folder.path() / MANIFEST).string()));
    }
    create_configuration_file(manifest, pull.name, pull.folder);
    log::info(fmt::format("{} dataset pulled successfully in {}", pull.name, time_since(start)));
}

/// Returns the last failure when all tries have failed. Throws a full disk's, and a want of descriptors, at once:
/// waiting makes no room.
Task<std::exception_ptr> keep_trying(int max_tries, std::string_view complaint, std::function<Task<>()> attempt) {
    auto failure = std::make_exception_ptr(DatasetError("no try is allowed"));
    for (int tries = 0; failure && tries < max_tries; ++tries) {
        failure = co_await loop::failure_of(attempt());
        if (failure && is_out_of_resources(failure)) {
            std::rethrow_exception(failure);
        }
        if (failure) {
            log::error(fmt::format("{} ({})", complaint, http::cause_of(failure)));
            co_await loop::sleep(TRY_INTERVAL);
        }
    }
    co_return failure;
}

std::string build_manifest(const Pull& pull) {
    auto url = dataset::get_dataset_manifest_url(json::to_text(json::at(pull.args, "project_id")), pull.name);
    if (!url) {
        throw KeyboardInterrupt{};
    }
    if (url->empty()) {
        throw DatasetError("the platform's build of the manifest did not succeed");
    }
    return std::move(*url);
}

/// Leaves the manifest in the staging folder as `draft`, and returns its files.
Task<ManifestFiles> fetch_manifest(const Pull& pull, std::string draft) {
    std::string url;
    const auto build_failure =
        co_await keep_trying(pull.max_tries, "manifest creation error. Trying again...", [&]() -> Task<> {
            url = build_manifest(pull);
            co_return;
        });
    if (build_failure) {
        std::rethrow_exception(build_failure);  // There is nothing to download.
    }

    log::info(fmt::format("downloading {} dataset manifest:", pull.name));
    const auto& staging = pull.downloads->staging_folder();
    auto file = staging.open(draft, O_RDWR | O_CREAT | O_TRUNC);
    const auto download_failure =
        co_await keep_trying(pull.max_tries, "dataset manifest download error. Trying again...", [&] {
            file.clear();  // Of what a try before left.
            return http::download_file_from_url(url, file, {.resume = false});
        });
    std::string manifest;
    try {
        if (download_failure) {
            std::rethrow_exception(download_failure);
        }
        file.close();
        manifest = staging.read(draft);
    } catch (const std::exception&) {
        std::throw_with_nested(unreadable_manifest(pull.folder.path()));
    }
    try {
        co_return ManifestFiles(std::move(manifest));
    } catch (const JsonError&) {
        std::throw_with_nested(unreadable_manifest(pull.folder.path()));
    }
}

Task<> download(const Pull& pull, std::shared_ptr<const ManifestFiles> manifest, std::vector<const ManifestFile*> files,
                std::shared_ptr<ProgressBar> bar) {
    WriteOut write_out(pull.folder, std::move(manifest), std::move(files));
    // Each folder is made and opened once for the files of it that come together, as a manifest lists them. A dataset
    // may have more folders than the process may keep open: the downloads in flight hold theirs.
    std::unordered_map<std::string_view, std::optional<files::Folder>> folders;
    std::size_t index = 0;
    for (const auto* file : write_out.files()) {
        const auto end = file->path.rfind('/');
        const auto within = end == std::string::npos ? std::string_view() : file->path.substr(0, end);
        if (folders.size() >= MOST_OPEN_FOLDERS && !folders.contains(within)) {
            folders.clear();
        }
        auto& folder = folders[within];
        if (!folder) {
            try {
                folder = pull.folder.make(within);
            } catch (const std::exception&) {
                rethrow_naming_place(file->path, true);
            }
        }
        auto landed = [bar, note = write_out.note_landing(index++)](std::uintmax_t bytes) {
            bar->advance();
            note(bytes);
        };
        co_await pull.downloads->start(std::string(file->url), *folder, std::string(file->path), std::move(landed));
    }
    co_await pull.downloads->finish();
    co_await write_out.finish();
}

Task<> pull_by_manifest(const Pull& pull) {
    auto previous = std::async(std::launch::async, read_previous_manifest, pull.folder);  // While the platform works.
    const auto wanted = std::make_shared<const ManifestFiles>(co_await fetch_manifest(pull, std::string(MANIFEST)));
    create_configuration_file(wanted->rest(), pull.name, pull.folder);

    log::info(fmt::format("pulling {} dataset:", pull.name));
    console::print_space();
    const auto files_count = std::ssize(wanted->all());
    const auto bar = std::make_shared<ProgressBar>(ProgressBarOptions{.total = files_count});
    const ScopeExit close_bar([&] { bar->close(); });
    const auto start = loop::now();

    const auto previous_files = previous.get();
    auto changes = co_await adopt_manifest(pull.folder, pull.downloads->staging_folder(), std::string(MANIFEST),
                                           previous_files, *wanted);
    co_await download(pull, wanted, std::move(changes.missing), bar);
    pull.folder.remove_file(OLD_MANIFEST);
    bar->advance(files_count - bar->count());
    bar->close();

    console::print_space();
    log::info(fmt::format("{} dataset pulled successfully in {}:", pull.name, time_since(start)));
    console::print_space();
    console::print_line(fmt::format("{} new\n{} deleted\n{} modified", changes.new_files_count,
                                    changes.deleted_files_count, changes.modified_files_count));
    // Files that the counts above leave out, which would otherwise be fetched in silence.
    if (changes.refetched_files_count > 0) {
        console::print_line(fmt::format("{} fetched again", changes.refetched_files_count));
    }
    console::print_space();
}

/// A pull that failed before anything was there, as one of a dataset that the platform doesn't have does, leaves no
/// trace of the dataset: its format folder, and the folders above it up to the datasets, go while they are empty.
void remove_if_hollow(const fs::path& own_folder, const fs::path& folder) {
    try {
        const files::Folder own(own_folder);
        if (own.remove_if_empty(folder.lexically_relative(own_folder).native()) && own.remove_if_empty("formats")) {
            ::rmdir(own_folder.c_str());
        }
    } catch (const std::system_error&) {  // There was nothing.
    }
}

Task<> pull_dataset(Json args, int parallel_files_count, int max_tries) {
    const auto folder = pulled_folder(args);
    const auto own_folder = dataset_own_folder(args);
    const auto needed = descriptors_needed();  // Before the pull opens any.
    try {
        const auto taken = co_await take_folder(folder, "pull", own_folder);
        // Closing would not be enough: a training may have forked, and its children share the lock.
        const ScopeExit unlock([&] { ::flock(taken.lock(), LOCK_UN); });
        // An earlier pull may have died, or met a failing disk, between writing a file beside its place and renaming
        // it.
        files::remove_drafts(taken.folder);
        refuse_what_is_in_place_of_records(taken.folder);

        const Pull pull{args, json::text_at(args, "dataset"), taken.folder, max_tries,
                        Downloads::take_over(taken.folder, parallel_files_count)};
        co_await settle_unsynced_files(taken.folder);  // Once nothing of an earlier pull can land.
        if (system::is_inside_gcloud_vm()) {
            copy_from_bucket(pull);
        } else {
            co_await pull_by_manifest(pull);
        }
        console::print_line(fmt::format("{} is in {}", pull.name, folder.string()));
    } catch (...) {
        remove_if_hollow(own_folder, folder);
        rethrow_naming_limits(folder, needed);
    }
}

}  // namespace

DatasetInstaller::DatasetInstaller(Json args, InstallerOptions options)
    : args_(std::move(args)), options_(std::move(options)), job_(std::make_shared<Job>()) {}

Task<> DatasetInstaller::install() {
    job_->start(pull_dataset(args_, options_.parallel_files_count, options_.max_tries), options_.remote,
                {constants::PULLING_DATASET, constants::DATASET_PULLED});
    co_return;
}

Task<> DatasetInstaller::cancel() {
    co_return job_->cancel();
}

bool DatasetInstaller::installing() const {
    return job_->unfinished();
}

std::exception_ptr DatasetInstaller::error() const {
    return job_->error();
}

Task<> DatasetInstaller::wait() const {
    return job_->wait();
}

std::string pull_command(const std::string& name, const std::string& subfield) {
    const auto word = [](const std::string& text) {
        const bool is_plain = !text.empty() && std::ranges::all_of(text, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
        });
        return is_plain ? text : process::quote(text);
    };
    auto command = "orvex dataset pull " + word(name);
    if (subfield != DEFAULT_SUBFIELD) {
        command += " --subfield " + word(subfield);
    }
    return command;
}

}  // namespace orvex::setup
