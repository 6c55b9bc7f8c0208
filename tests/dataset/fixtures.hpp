#pragma once

#include <csignal>
#include <map>

#include <sys/resource.h>

#include "orvex/data/config.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/files.hpp"

#include "support/support.hpp"

namespace orvex::setup {

namespace fs = std::filesystem;

/// Contents by relative path.
using Tree = std::map<std::string, std::string>;

inline Tree read_tree(const fs::path& folder) {
    Tree tree;
    for (const auto& path : test::list_files(folder)) {
        tree[path] = files::read(folder / path);
    }
    return tree;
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
