#pragma once

#include <csignal>
#include <map>
#include <optional>

#include <sys/resource.h>

#include "orvex/data/config.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/loop.hpp"
#include "orvex/platform/authentication.hpp"

#include "local_platform/local_platform.hpp"
#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::setup {

namespace fs = std::filesystem;

/// Contents by relative path.
using Tree = std::map<std::string, std::string>;

inline Tree read_tree(const fs::path& folder) {
    return test::read_files(folder);
}

inline void write_tree(const fs::path& folder, const Tree& tree) {
    for (const auto& [path, bytes] : tree) {
        test::write_file(folder / path, bytes);
    }
}

inline constexpr std::string_view CLASSES = R"([
    {"id": 5, "name": "animal", "color": "#000000", "is_superclass": true},
    {"id": 9, "name": "cat", "color": "#ff0000", "is_superclass": false},
    {"id": 7, "name": "no", "color": "blue", "is_superclass": null}])";

inline std::string configuration_of(const std::string& name) {
    return "classes:\n- color: '#ff0000'\n  name: cat\n- color: blue\n  name: 'no'\nname: " + name +
           "\nnc: 2\ntest: test/images\ntrain: train/images\nval: valid/images\n";
}

inline Json installation_args() {
    return {{"project_id", 12},
            {"dataset", "pets"},
            {"field_path_name", "computer-vision"},
            {"subfield_path_name", "object-detection"}};
}

inline fs::path format_folder(const std::string& format = "orvex") {
    return config::get_system_folder_path() / "computer-vision/object-detection/datasets/pets/formats" / format;
}

/// Adds each status to `statuses`.
inline Remote recording(std::vector<std::string>& statuses) {
    const auto record = [&statuses](std::string status, std::string channel_name) -> Task<> {
        co_return statuses.push_back(status + " to " + channel_name);
    };
    return {.send_status = record, .channel_name = "desk"};
}

/// Why this process can't give a program a file system of its own, or nothing.
inline std::optional<std::string> cannot_mount() {
    const auto probe = test::scratch() / "probe";
    fs::create_directories(probe);
    const auto tried = test::run({"unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs", "-o",
                                  "size=4k", "probe", probe.string()});
    if (tried.status != 0) {
        return "a mount namespace with a tmpfs of its own takes root: " + tried.err;
    }
    return std::nullopt;
}

/// Runs `command` where `folder`, and so the disk below it, is a tmpfs of `size` bytes that starts with a copy of the
/// folder's files. That happens in a mount namespace of its own, and what the command leaves in the tmpfs then takes
/// the folder's place. Needs what `cannot_mount` asks for.
inline test::Finished on_small_disk(const fs::path& folder, std::size_t size, std::vector<std::string> command) {
    constexpr std::string_view SCRIPT = R"(set -e
folder=$1 size=$2
shift 2
rm -rf "$folder.kept"
cp -a "$folder" "$folder.kept"
mount -t tmpfs -o "size=$size" small-disk "$folder"
cp -a "$folder.kept/." "$folder"
status=0
"$@" || status=$?
rm -rf "$folder.kept"
cp -a "$folder" "$folder.kept"
umount "$folder"
rm -rf "$folder"
mv "$folder.kept" "$folder"
exit $status
)";
    fs::create_directories(folder);
    command.insert(command.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c", std::string(SCRIPT),
                                     "sh", folder.string(), std::to_string(size)});
    return test::run(command);
}

/// The dataset "pets" of the installation arguments above, served by a platform on loopback, which the tests' time
/// speeds up.
class ServedDataset : public testing::Test {
protected:
    ServedDataset() {
        loop::set_clock_speed(500);
        test::set_variable("ORVEX_API_BASE_URL", platform.url());
        test::set_variable("GCLOUD_VM_NAME", std::nullopt);
        authentication::save_token(platform.username(), platform.token());
    }

    /// Serves `tree` in place of what was served.
    void publish(const Tree& tree) {
        const auto served = test::scratch() / "platform/datasets/pets";
        fs::remove_all(served);
        write_tree(served, tree);
        test::write_file(served / "classes.json", CLASSES);
        published = tree;
    }

    /// A pull under way.
    static DatasetInstaller start(InstallerOptions options = {}, const Json& args = installation_args()) {
        DatasetInstaller installer(args, std::move(options));
        loop::run_until_complete(installer.install());
        return installer;
    }

    test::LogCapture log;
    local_platform::LocalPlatform platform{{.folder = test::scratch() / "platform"}};
    Tree published;
};

/// While one exists, writing fails as on a full disk once a file has reached 20 kB.
class FullDisk {
public:
    FullDisk() : previous_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        const rlimit small{20'000, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    void (*previous_handler_)(int);
    rlimit previous_{};
};

}  // namespace orvex::setup
