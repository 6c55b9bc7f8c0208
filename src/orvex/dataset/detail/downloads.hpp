#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvex/io/files.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/loop/thread.hpp"

namespace orvex::setup::detail {

/// The most folders that a pull keeps open for the files that land in them, beside those of the downloads in flight.
inline constexpr std::size_t MOST_OPEN_FOLDERS = 64;

/// The most descriptors that a pull may hold at once with one download in flight, the process's open ones included.
long descriptors_needed();

/// The file downloads of one pull, and the limit on how many are in flight.
///
/// A file is fetched into a draft and linked or renamed into its place, where it is therefore whole or absent. Nothing
/// here waits for the disk, which the pull syncs beside the downloads (see sync.hpp). A draft has no name, so that it
/// costs the file system less and vanishes with the process, unless the file system can't make such files or take
/// holds on folders; then it is a file in the staging folder. The downloads share this object and so outlive a
/// cancelled pull. The next pull, in whichever process, takes their staging folder away, after which nothing
/// of theirs can land: a draft lands while a shared hold on the partial folder shows its staging folder still there,
/// and the next pull takes that hold for itself alone before it takes the folder away.
///
/// Each download is received, written and put in its place on one of a few threads of this object's, since one thread
/// alone can't keep up with the disk and the network together. Everything else, this object included, stays on the
/// loop of the thread that made it.
class Downloads : public std::enable_shared_from_this<Downloads> {
    struct Private {};

public:
    /// Shuts out the downloads of earlier pulls, and removes what they had begun. The caller has the folder's lock.
    /// Fewer than `parallel_files_count` downloads run at once where the limit on open files leaves too few
    /// descriptors for them all; one that still finds none fails the pull, and cancels the others.
    /// The partial folder is the pull's alone: whatever stands in its place, a link or a file, gives way to it.
    static std::shared_ptr<Downloads> take_over(const files::Folder& dataset_folder, int parallel_files_count);

    Downloads(Private, files::Folder dataset_folder, int parallel_files_count);
    ~Downloads();

    /// A place for drafts, which goes with this object. Numbers are taken as names, of files and of folders.
    const files::Folder& staging_folder() const { return *staging_; }
    /// Its name in the partial folder.
    std::string staging_name() const { return staging_->path().filename(); }

    /// Waits for a free slot and schedules the download of the file at `path` in the dataset, whose place is in the
    /// open `folder`. The download is retried until it succeeds, and once the file is in its place `landed` is called
    /// with its size on this object's loop; or until the server refuses the file for good, which fails the pull naming
    /// `path`. A full disk cancels every download. Throws the failure of an earlier download.
    Task<> start(std::string file_url, files::Folder folder, std::string path,
                 std::function<void(std::uintmax_t bytes)> landed);

    /// Waits until every file is in its place, or for the first failure, which it throws.
    Task<> finish();

private:
    /// A thread that receives downloads.
    struct Worker {
        /// A folder in the staging folder for its drafts, so that it seldom waits for another's to change.
        files::Folder drafts;
        /// The partial folder, held through a descriptor of its own while a draft lands: holds taken through one
        /// descriptor are one.
        std::shared_ptr<const files::File> fence;
        /// How many of the downloads in flight are its.
        std::size_t load = 0;
        std::unique_ptr<loop::Thread> thread;
    };

    /// A whole draft, and its place.
    struct Landing {
        /// In the dataset, as the manifest lists it.
        std::string path;
        std::optional<files::File> draft;
        /// Its place: a name in an open folder.
        files::Folder folder;
        std::string name;
        /// In the staging folder: the draft's name, or if it has none, the name it takes when it can't link.
        files::Folder draft_folder;
        std::string draft_name;
        bool is_named = false;
        /// The partial folder, and the staging folder's name in it.
        std::shared_ptr<const files::File> fence;
        std::string staging_name;
        std::uintmax_t size = 0;
    };

    static Task<> download_file(std::shared_ptr<Downloads> self, std::size_t number, std::size_t worker,
                                std::string file_url, std::shared_ptr<Landing> landing,
                                std::function<void(std::uintmax_t bytes)> landed);
    // These four run on a worker.
    static Task<> fetch(std::string file_url, std::shared_ptr<Landing> landing);
    static void open_draft(Landing& landing);
    static void land(const Landing& landing);
    static void place(const Landing& landing);
    /// Shuts out earlier pulls' downloads, and removes what they had begun.
    void take_folder_over();
    static Task<> watch_staging_folder(std::weak_ptr<Downloads> downloads);
    void fail(std::exception_ptr failure);
    /// Fails, and cancels the downloads in flight.
    void shut_out(std::exception_ptr failure);
    void throw_if_failed() const;

    files::Folder dataset_folder_;
    std::optional<files::Folder> partial_folder_;
    std::optional<files::Folder> staging_;
    /// Whether the partial folder takes the holds that fence drafts in.
    bool can_fence_ = false;
    std::size_t parallel_files_count_;
    std::size_t started_ = 0;
    std::unordered_map<std::size_t, loop::TaskHandle> in_flight_;
    loop::Event download_flag_;
    std::exception_ptr failure_;
    // Last, so that they are joined before anything that their tasks' ends touch goes.
    std::vector<Worker> workers_;
};

}  // namespace orvex::setup::detail
