#include "orvex/dataset/detail/downloads.hpp"

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/loop/thread.hpp"
#include "orvex/transport/http.hpp"

namespace orvex::setup::detail {
namespace {

namespace fs = std::filesystem;

constexpr Seconds CHECK_INTERVAL{1};

/// Two threads nearly keep pace with a local disk. A third shortens a pull by some 5%, for some 10% more CPU time,
/// spent in waking each other and waiting for each other's locks in the file system.
constexpr unsigned MOST_WORKERS = 2;

unsigned workers_count() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1U, MOST_WORKERS);
}

/// A download holds its socket and its draft, and at times the only hold on its folder.
constexpr long FILES_PER_DOWNLOAD = 3;
/// For all else that a pull opens beside its downloads: the folders that it keeps open, the syncs, the record, the
/// threads' loops, and what curl opens of its own.
constexpr long FILES_FOR_THE_REST = MOST_OPEN_FOLDERS + 128;

/// The usual soft limit on open files is too low for 500 downloads. Where it can't be raised, fewer run at once.
void allow_open_files_for(rlim_t downloads) {
    constexpr rlim_t FILES_PER_DOWNLOAD_AND_SOME = 8;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = std::clamp(downloads * FILES_PER_DOWNLOAD_AND_SOME, files.rlim_cur, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

/// The descriptors that the process has open.
long open_files_count() {
    long count = 0;
    std::error_code failure;
    for (fs::directory_iterator entry("/proc/self/fd", failure), end; !failure && entry != end;
         entry.increment(failure)) {
        ++count;
    }
    return failure ? 0 : count - 1;  // The listing's own.
}

/// As many of the `wanted` downloads as the descriptors left allow, and at least one: a pull that then runs out of
/// them says so.
std::size_t downloads_that_fit(int wanted) {
    const long limit = open_files_limit();
    if (limit < 0) {
        return static_cast<std::size_t>(wanted);
    }
    const long spare = limit - open_files_count() - FILES_FOR_THE_REST;
    return static_cast<std::size_t>(std::clamp<long>(spare / FILES_PER_DOWNLOAD, 1, wanted));
}

/// A staging folder's name in the partial folder.
constexpr std::string_view STAGING_PREFIX = "orvex-";

/// Another process may still be writing there, so each folder is first renamed out of its reach. Whatever else is
/// there, a link or a file, goes too, without what it leads to.
void remove_staging_folders(const files::Folder& partial_folder, const files::Folder& kept) {
    constexpr std::string_view REMOVED = "removed";
    partial_folder.remove(REMOVED);
    for (const auto& [name, type] : partial_folder.list()) {
        if (name == kept.path().filename().native() || name == REMOVED) {
            continue;
        }
        try {
            partial_folder.rename(name, REMOVED);
        } catch (const std::system_error& failure) {
            if (failure.code() != std::errc::no_such_file_or_directory) {
                std::throw_with_nested(fs::filesystem_error("couldn't clear an earlier pull away",
                                                            partial_folder.path() / name, failure.code()));
            }
        }
        partial_folder.remove(REMOVED);
    }
}

/// What a pull's downloads meet when their staging folder is gone. While the pull runs, no other pull can take it, so
/// it went with the dataset folder.
DatasetError folder_removed() {
    return DatasetError("the dataset folder was removed during the pull");
}

/// Takes a hold of `kind` on the folder, waiting while another rules it out. False where the file system has none.
bool hold(int folder, int kind) {
    while (::flock(folder, kind) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

/// Puts a whole draft in its place, unless a later pull has taken the staging folder away, which it does only while no
/// download holds the partial folder.
void Downloads::land(const Landing& landing) {
    const auto fence = landing.fence->descriptor();
    const bool held = hold(fence, LOCK_SH);
    const ScopeExit let_go([&] {
        if (held) {
            ::flock(fence, LOCK_UN);
        }
    });
    if (::faccessat(fence, landing.staging_name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
        throw folder_removed();
    }
    place(landing);
}

/// Links a whole draft into its place. A rename from another folder would do, but the file system lets only one such
/// rename run at a time; a link has to wait only for others into the same folder.
void Downloads::place(const Landing& landing) {
    const auto draft_folder = landing.draft_folder.file().descriptor();
    if (landing.is_named && ::linkat(draft_folder, landing.draft_name.c_str(), landing.folder.file().descriptor(),
                                     landing.name.c_str(), 0) == 0) {
        ::unlinkat(draft_folder, landing.draft_name.c_str(), 0);  // What stays goes with the staging folder.
        return;
    }
    if (!landing.is_named) {
        try {
            landing.draft->link(landing.folder.file(), landing.name);
            return;
        } catch (const std::system_error&) {
            landing.draft->link(landing.draft_folder.file(), landing.draft_name);
        }
    }
    // Something is in the way, which a rename replaces, a link without what it leads to, or the file system has no
    // links.
    rename_file(landing.draft_folder, landing.draft_name, landing.folder, landing.name);
}

long descriptors_needed() {
    return open_files_count() + FILES_FOR_THE_REST + FILES_PER_DOWNLOAD;
}

std::shared_ptr<Downloads> Downloads::take_over(const files::Folder& dataset_folder, int parallel_files_count) {
    if (parallel_files_count < 1) {
        throw DatasetError("the number of parallel downloads must be at least 1");
    }
    allow_open_files_for(parallel_files_count);
    auto downloads = std::make_shared<Downloads>(Private{}, dataset_folder,
                                                 static_cast<int>(downloads_that_fit(parallel_files_count)));
    loop::create_task(watch_staging_folder(downloads));
    return downloads;
}

Downloads::Downloads(Private /*unused*/, files::Folder dataset_folder, int parallel_files_count)
    : dataset_folder_(std::move(dataset_folder)), parallel_files_count_(parallel_files_count) {
    // An earlier pull that ends removes the partial folder when it finds it empty, which it is until the staging folder
    // is in it.
    while (!staging_) {
        partial_folder_ = dataset_folder_.make(PARTIAL_FOLDER, /*clear_way=*/true);
        try {
            staging_ = partial_folder_->make_unique(STAGING_PREFIX);
        } catch (const std::system_error& failure) {
            if (failure.code() != std::errc::no_such_file_or_directory) {
                throw;
            }
        }
    }
    take_folder_over();
    const auto count = std::min<std::size_t>(workers_count(), parallel_files_count_);
    for (std::size_t i = 0; i < count; ++i) {
        workers_.push_back(
            {.drafts = staging_->make(std::to_string(i)),
             .fence = std::make_shared<const files::File>(partial_folder_->open({}, O_RDONLY | O_DIRECTORY)),
             .thread = std::make_unique<loop::Thread>()});
    }
}

void Downloads::take_folder_over() {
    const auto fence = partial_folder_->open({}, O_RDONLY | O_DIRECTORY);
    if (::flock(fence.descriptor(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        log::info(fmt::format("waiting for the downloads of an earlier pull to let go of {}...",
                              partial_folder_->path().string()));
    }
    can_fence_ = hold(fence.descriptor(), LOCK_EX);
    remove_staging_folders(*partial_folder_, *staging_);
}

Downloads::~Downloads() {
    workers_.clear();
    try {
        partial_folder_->remove(staging_name());
    } catch (const std::exception&) {  // The next pull takes it away.
    }
    dataset_folder_.remove_if_empty(PARTIAL_FOLDER);  // Stays if a later pull is using it.
}

Task<> Downloads::start(std::string file_url, files::Folder folder, std::string path,
                        std::function<void(std::uintmax_t bytes)> landed) {
    while (!failure_ && in_flight_.size() >= parallel_files_count_) {
        co_await download_flag_.wait();
    }
    throw_if_failed();
    const auto number = started_++;
    // Files of one kind may come in turns with those of another, so the workers take turns by what they have.
    const auto worker =
        static_cast<std::size_t>(std::ranges::min_element(workers_, {}, &Worker::load) - workers_.begin());
    ++workers_[worker].load;
    auto landing = std::make_shared<Landing>(Landing{
        .path = path,
        .folder = std::move(folder),
        .name = path.substr(path.rfind('/') + 1),
        .draft_folder = workers_[worker].drafts,
        .draft_name = std::to_string(number),
        .is_named = !can_fence_,
        .fence = workers_[worker].fence,
        .staging_name = staging_name(),
    });
    in_flight_[number] = loop::create_task(
        download_file(shared_from_this(), number, worker, std::move(file_url), std::move(landing), std::move(landed)));
}

Task<> Downloads::finish() {
    // Each download that ends wakes the wait, and so does a failure, which ends it at once.
    while (!failure_ && !in_flight_.empty()) {
        co_await download_flag_.wait();
    }
    throw_if_failed();
}

Task<> Downloads::download_file(std::shared_ptr<Downloads> self, std::size_t number, std::size_t worker,
                                std::string file_url, std::shared_ptr<Landing> landing,
                                std::function<void(std::uintmax_t bytes)> landed) {
    const ScopeExit free_slot([&] {
        self->in_flight_.erase(number);
        --self->workers_[worker].load;
        self->download_flag_.notify();
    });
    try {
        co_await self->workers_[worker].thread->async_run(
            [file_url = std::move(file_url), landing]() mutable { return fetch(std::move(file_url), landing); });
        landed(landing->size);
    } catch (const std::exception&) {
        if (is_out_of_resources(std::current_exception())) {
            // Their drafts would only fill the disk further, and they would meet the same want of descriptors.
            self->in_flight_.erase(number);
            self->shut_out(std::current_exception());
        } else {
            self->fail(std::current_exception());
        }
    } catch (const Cancelled&) {
        self->fail(std::make_exception_ptr(DatasetError("download cancelled")));
        throw;
    }
}

Task<> Downloads::fetch(std::string file_url, std::shared_ptr<Landing> landing) {
    open_draft(*landing);
    try {
        co_await http::download_file_from_url(std::move(file_url), *landing->draft,
                                              {.retry = true, .with_progress_bar = false});
    } catch (const http::FileGoneError& gone) {
        // The address may say nothing of the file. The whole story goes into the message, which is what the platform
        // gets of a failed session.
        throw DatasetError(fmt::format("couldn't download {}: {}", landing->path, gone.what()));
    }
    landing->size = landing->draft->size();
    try {
        land(*landing);
    } catch (const std::exception&) {
        rethrow_naming_place(landing->path, false);
    }
}

void Downloads::open_draft(Landing& landing) {
    if (!landing.is_named) {
        landing.draft = files::File::unnamed(landing.folder.file());
        landing.is_named = !landing.draft;
    }
    if (landing.is_named) {
        landing.draft.emplace(landing.draft_folder.open(landing.draft_name, O_WRONLY | O_CREAT | O_TRUNC));
    }
}

/// Without their folder, downloads would be retried for ever.
Task<> Downloads::watch_staging_folder(std::weak_ptr<Downloads> downloads) {
    while (!downloads.expired()) {
        co_await loop::sleep(CHECK_INTERVAL);
        if (const auto self = downloads.lock();
            self && self->partial_folder_->type(self->staging_name()) == fs::file_type::not_found) {
            self->shut_out(std::make_exception_ptr(folder_removed()));
            co_return;
        }
    }
}

void Downloads::fail(std::exception_ptr failure) {
    if (!failure_) {
        failure_ = std::move(failure);
    }
    download_flag_.notify();
}

void Downloads::shut_out(std::exception_ptr failure) {
    fail(std::move(failure));
    for (const auto& [number, download] : in_flight_) {
        download.cancel();
    }
}

void Downloads::throw_if_failed() const {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

}  // namespace orvex::setup::detail
