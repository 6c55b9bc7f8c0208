#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvex/base/json.hpp"

/// The training layouts. Each converter blocks, and leaves what it had written when it fails.
namespace orvex::setup::detail {

struct Conversion {
    std::filesystem::path source;
    /// Holds nothing yet but the mark of a layout.
    std::filesystem::path target;
    /// Nothing from the command line.
    std::optional<std::string> dataset;
};

void to_yolo_darknet(const Conversion& conversion);
void to_yolov8(const Conversion& conversion);
void to_paddle_ocr(const Conversion& conversion);

struct YoloFormat {
    /// The "id" of the class of each index.
    std::vector<Json> class_ids;
    bool with_keypoints = false;
};

/// The label lines of one image, with no line feed after the last. Throws KeyError, JsonError and DatasetError.
std::string yolo_lines(const Json& boxes, int image_width, int image_height, const YoloFormat& format);

/// What is wrong with a box is only of use along with its file: throws the error being handled anew, with `file` ahead
/// of its message.
[[noreturn]] void rethrow_naming(const std::filesystem::path& file);

/// Throws JsonError unless `boxes` is a list.
const Json& as_boxes(const Json& boxes);

}  // namespace orvex::setup::detail
