#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/base/json.hpp"

/// The training layouts. Each converter blocks, on threads of its own and the caller's, and leaves what it had written
/// when it fails or is stopped.
namespace orvex::setup::detail {

struct Conversion {
    std::filesystem::path source;
    /// Holds nothing yet but the mark of a layout.
    std::filesystem::path target;
    /// Nothing from the command line.
    std::optional<std::string> dataset;
    /// The dataset's own folder, below which the target lies, in a session; nothing from the command line.
    std::filesystem::path owner;
    /// Heeded between two files.
    std::stop_token stop;
};

void to_yolo_darknet(const Conversion& conversion);
void to_yolov8(const Conversion& conversion);
void to_paddle_ocr(const Conversion& conversion);

/// What a layout is made from.
enum class Source { MANIFEST_AND_SPLITS, EVERY_FILE };

struct Layout {
    std::string_view label_format;
    void (*convert)(const Conversion&);
    Source source;
    /// What it writes at the top of the target, beside the mark.
    std::span<const std::string_view> entries;
};

inline constexpr std::array<std::string_view, 4> YOLO_ENTRIES{"train", "test", "valid", "configuration.yaml"};
inline constexpr std::array<std::string_view, 3> PADDLE_OCR_ENTRIES{"train", "eval", "dictionary.txt"};

inline constexpr std::array<Layout, 3> LAYOUTS{
    {{"yolo_darknet", to_yolo_darknet, Source::MANIFEST_AND_SPLITS, YOLO_ENTRIES},
     {"yolov8", to_yolov8, Source::MANIFEST_AND_SPLITS, YOLO_ENTRIES},
     {"paddleocr", to_paddle_ocr, Source::EVERY_FILE, PADDLE_OCR_ENTRIES}}};

struct YoloFormat {
    /// The "id" of the class of each index.
    std::vector<Json> class_ids;
    bool with_keypoints = false;
};

/// The label lines of one image, with no line feed after the last. Throws KeyError, JsonError and DatasetError.
std::string yolo_lines(const Json& boxes, int image_width, int image_height, const YoloFormat& format);

/// What is wrong with a box is only of use along with its file: throws the error being handled anew, with `file` ahead
/// of its message. A full disk, or a want of descriptors, goes on as it is.
[[noreturn]] void rethrow_naming(const std::filesystem::path& file);

/// Throws JsonError unless `boxes` is a list.
const Json& as_boxes(const Json& boxes);

}  // namespace orvex::setup::detail
