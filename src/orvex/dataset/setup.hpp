#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/base/json.hpp"
#include "orvex/loop/task.hpp"
#include "orvex/transport/remote.hpp"

/// Brings a project's dataset onto the machine and turns it into a training layout; docs/datasets.md has the folders.
///
/// Both objects here work alike. Starting one sets its flag, schedules the work on the calling thread's loop and
/// returns. Only success clears the flag. After a failure or a cancel it stays set and no closing status is sent; a
/// failure is kept in `error`. Each object serves one run, and may be destroyed while that run goes on.
namespace orvex::setup {
namespace detail {

class Job;
class MarkHold;

}  // namespace detail

/// Keeps the layout that a session's translation wrote as it is, for as long as any copy of it lives: a translation
/// into the layout's folder waits until the last one is gone. Any thread may let go of one.
using LayoutHold = std::shared_ptr<const detail::MarkHold>;

/// A manifest, a name or a source folder that can't be used, or a copy or conversion that went wrong.
struct DatasetError : Error {
    using Error::Error;
};

inline constexpr int DEFAULT_PARALLEL_FILES_COUNT = 500;
/// Of the datasets that the command line pulls.
inline constexpr std::string_view DEFAULT_SUBFIELD = "object-detection";

/// The command that pulls the dataset `name` of `subfield`, as a user would type it.
std::string pull_command(const std::string& name, const std::string& subfield);

struct InstallerOptions {
    /// Told PULLING_DATASET and DATASET_PULLED.
    std::optional<Remote> remote;
    /// Has no effect: files are always retried.
    bool retry = false;
    /// The most downloads in flight at once; at least 1.
    int parallel_files_count = DEFAULT_PARALLEL_FILES_COUNT;
    /// The failures allowed for getting the manifest's address, and again for downloading the manifest.
    int max_tries = 100;
};

/// Pulls a dataset: by its manifest, fetching only what has changed, or on a training cloud VM with one bulk copy.
/// Success means that every file of the manifest is whole and current, however earlier pulls ended. Pulls of one
/// dataset take turns. The loop is blocked while the platform builds the manifest, and during the bulk copy.
class DatasetInstaller {
public:
    /// Reads "field_path_name", "subfield_path_name", "dataset" and "project_id" of `args`, and on a cloud VM
    /// "dataset_id" and "classes".
    explicit DatasetInstaller(Json args, InstallerOptions options = {});

    /// Never suspends.
    Task<> install();

    /// Never suspends. Downloads that have begun run to their end, unless another pull takes the folder over.
    Task<> cancel();

    bool installing() const;

    /// What the pull failed with, or null.
    std::exception_ptr error() const;

    /// Waits for the pull's end and throws what ended it.
    Task<> wait() const;

private:
    Json args_;
    InstallerOptions options_;
    std::shared_ptr<detail::Job> job_;
};

struct TranslatorOptions {
    /// Told TRANSLATING_DATASET and DATASET_TRANSLATED.
    std::optional<Remote> remote;
    /// Has no effect.
    bool retry = false;
    /// The folders and the format are given outright, and an unknown format is an error.
    bool from_cli = false;
};

/// Writes a pulled dataset anew in the layout "yolo_darknet", "yolov8" or "paddleocr", in place of the target folder.
/// The conversion runs on threads of its own, on all cores, while the loop goes on; a cancel stops it between two
/// files, and what it had written is removed. Before it, the translation waits for a pull of the dataset that is at
/// work, and for one into the same target, and it refuses a dataset whose last pull did not end.
class DatasetTranslator {
public:
    /// Reads "field_path_name", "subfield_path_name", "dataset" and "label_format" of `args`; with `from_cli`,
    /// "input", "output" and "format".
    explicit DatasetTranslator(Json args, TranslatorOptions options = {});

    /// Never suspends.
    Task<> translate();

    /// Never suspends.
    Task<> cancel();

    bool translating() const;

    /// What the translation failed with, or null.
    std::exception_ptr error() const;

    /// Waits for the translation's end and throws what ended it. An interrupt of this wait cancels the translation,
    /// and is thrown once that has ended.
    Task<> wait() const;

    /// Hands over the hold on the layout that a session's translation wrote, once it has succeeded, for the training
    /// that reads the layout to keep until it has ended. Null before that, once handed over, and for a format without
    /// a layout or a translation from the command line.
    LayoutHold take_layout_hold();

private:
    Json args_;
    TranslatorOptions options_;
    std::shared_ptr<detail::Job> job_;
    /// Filled by the translation as it succeeds.
    std::shared_ptr<LayoutHold> layout_hold_ = std::make_shared<LayoutHold>();
};

/// The label formats that have a layout.
std::vector<std::string> label_formats();

/// Replaces "configuration.yaml" in the folder, naming the splits and those "classes" that are no superclass.
void create_configuration_file(const Json& manifest, const std::string& dataset_name,
                               const std::filesystem::path& target_dataset_path);

/// As `create_configuration_file`, in the form that YOLOv8 reads.
void create_yolov8_configuration_file(const Json& manifest, const std::filesystem::path& target_dataset_path,
                                      const std::vector<int>& kpt_shape, const std::vector<int>& flip_idx);

/// The characters that English text recognition tells apart. Read from the data folder at the first call.
const std::vector<std::string>& english_dictionary();

/// A duration in words, down to whole seconds: 75 is "1 minute, 15 seconds", 75.3 is "1.0 minute, 15.0 seconds", and
/// less than a second is the empty text. `granularity` has no effect.
std::string display_time(double seconds, int granularity = 2);
std::string display_time(std::int64_t seconds, int granularity = 2);
inline std::string display_time(int seconds, int granularity = 2) {
    return display_time(std::int64_t{seconds}, granularity);
}

}  // namespace orvex::setup
