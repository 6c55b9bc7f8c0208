#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/base/json.hpp"
#include "orvex/io/errors.hpp"
#include "orvex/io/shelve.hpp"
#include "orvex/io/yaml.hpp"

/// Local file operations. They block, keep no state, log nothing and undo nothing.
namespace orvex::operations {

using Path = std::filesystem::path;

// These turn every failure into their own error of errors.hpp, with the failure nested in it.

/// Creates the missing parents too.
void create_folder_if_it_doesnt_exist(const Path& path);
void create_folders_if_they_dont_exist(const std::vector<Path>& paths);

/// Copies a tree with its permissions and times, following links. `destination` must not exist. An entry that fails
/// doesn't stop the copy, which fails at its end. A stop of `stop` ends it between two files with Cancelled.
void copy_folder(const Path& source, const Path& destination, const std::stop_token& stop = {});

/// Copies the contents alone.
void copy_file(const Path& source, const Path& destination);

void rename_file(const Path& path, const Path& new_path);
void rename_folder(const Path& path, const Path& new_path);

void remove_file(const Path& path);
void remove_files(const std::vector<Path>& paths);

/// `path` must be a folder and not a link to one. Links inside it are removed, never followed.
void remove_folder(const Path& path);
void remove_folder_if_it_exists(const Path& path);

/// The three writers replace the file in one step: after a failure it holds what it held before.
void save_json_to_new_file(const Path& path, const Json& data);
void save_data_to_yaml_file(const Path& path, const yaml::Value& data);
void save_to_txt_file(const Path& path, std::string_view data);

Json get_json_data_from_file(const Path& path);
yaml::Value get_data_from_yaml_file(const Path& path);

// These let the failure underneath through.

/// Packs the folder's contents into "<source>.zip" and returns that path.
Path zip_folder(const Path& source);

/// Unpacks a zip or tar archive, told by its name. Entries whose name begins with "/" or holds ".." are skipped, and
/// so are links whose target does. Nothing is ever written outside `destination`.
void unzip_file(const Path& source, const Path& destination);

/// Both stop at the first failure. With a single file, a `folder` that is no folder is the file's new path; with
/// several it is an error. Only a copy overwrites a file in the folder.
void move_files_to_folder(const std::vector<Path>& files, const Path& folder);
void copy_files_to_folder(const std::vector<Path>& files, const Path& folder);

/// The rest of a stream as a single-pass range that holds one chunk at a time. Reads nothing until `begin`.
class Chunks {
public:
    struct Iterator {
        using difference_type = std::ptrdiff_t;
        using value_type = std::string;

        const std::string& operator*() const { return range->chunk_; }
        Iterator& operator++() { return *this = range->begin(); }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t /*end*/) const { return range->chunk_.empty(); }

        Chunks* range;
    };

    Chunks(std::istream& stream, std::size_t chunk_size) : stream_(&stream), chunk_size_(chunk_size) {}

    /// Reads the next chunk.
    Iterator begin();
    std::default_sentinel_t end() const { return {}; }

private:
    std::istream* stream_;
    std::size_t chunk_size_;
    std::string chunk_;
};

Chunks read_file_in_chunks(std::istream& file_object, std::size_t chunk_size);

/// Opens the key-value store file at `path`, creating it if need be.
Shelve open_shelve(const Path& path);

/// Prompts and reads one line: from standard input for "text", unseen from the terminal for "password". For any other
/// type it does nothing. Throws at the end of the input, and KeyboardInterrupt when a signal comes once the prompt is
/// on its way: the calling thread holds SIGINT and SIGTERM back until it waits for the answer. The prompt and the
/// answer are in colour only where both ends are a terminal and NO_COLOR is unset, and the colour ends with the answer.
std::optional<std::string> get_console_input(std::string_view label, std::string_view type_ = "text");

}  // namespace orvex::operations
