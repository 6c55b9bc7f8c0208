/*
 * Copies the images of each split and turns their JSON boxes into YOLO text labels, scaled to the
 * size of the image. Both entry points read the manifest, run the shared conversion over the
 * splits, and write the configuration last, so a failure before that leaves a layout without one.
 * A class is written as its position among the manifest's trained classes. The keypoint variant
 * also carries a keypoint count from the labels back to its entry point, which needs it for the
 * configuration.
 */
#include <cmath>
#include <numeric>

#include <fmt/core.h>

#include "orvex/base/console.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/parallel.hpp"
#include "orvex/base/progress_bar.hpp"
#include "orvex/base/stop.hpp"
#include "orvex/base/text.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/detail/layouts.hpp"
#include "orvex/dataset/detail/manifest.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/operations.hpp"

namespace orvex::setup::detail {
namespace {

namespace fs = std::filesystem;

// The x, y and visibility that box_line writes for a keypoint. The YOLOv8 configuration states the
// same number, so the two must change together.
constexpr int VALUES_PER_KEYPOINT = 3;

/// Of two classes with one "id", the later has it.
std::size_t class_index(const Json& class_id, const std::vector<Json>& class_ids) {
    // Searched from the back: with the ids 7, 3, 7 the class 7 gets index 2. The test comes before
    // the decrement, so the unsigned index can't wrap, and an empty list goes straight to the
    // throw.
    for (auto index = class_ids.size(); index-- > 0;) {
        if (json::equal(class_ids[index], class_id)) {
            return index;
        }
    }
    throw KeyError(fmt::format("the class {} is a superclass, or not in the manifest", json::dump(class_id)));
}

// Booleans become 1 or 0, and fractions are cut towards zero, so 1.9 gives "1". NaN, infinity,
// null and text that is no whole number end in the throw.
std::string visibility(const Json& visible) {
    if (visible.is_boolean()) {
        return visible.get<bool>() ? "1" : "0";
    }
    if (visible.is_number_integer()) {
        return json::dump(visible);
    }
    if (visible.is_number_float() && std::isfinite(visible.get<double>())) {
        return fmt::format("{:.0f}", std::trunc(visible.get<double>()) + 0.0);  // Adding zero turns -0 into 0.
    }
    if (visible.is_string()) {
        const auto digits = text::trim(visible.get_ref<const std::string&>());
        if (const auto number = text::to_number<std::int64_t>(digits.substr(digits.starts_with('+') ? 1 : 0))) {
            return std::to_string(*number);
        }
    }
    throw JsonError(fmt::format("\"visible\" is {}, which is no whole number", json::dump(visible)));
}

// A pixel length as a fraction of the image's side. Nothing is clamped, so a box that reaches past
// the edge gives a value outside 0 to 1. A side of 0 is refused because the floating-point
// division would yield infinity or NaN instead of failing.
std::string share(double pixels, int whole) {
    if (whole == 0) {
        throw DatasetError("its image has a width or height of 0");
    }
    return text::from_double(pixels / whole);
}

// The JSON has the box's corner, the label its centre. With x 10, y 20, width 40 and height 60 in
// an image of 200 by 100, the centre is 30, 50, and the values are 0.15, 0.5, 0.2 and 0.6.
std::string box_line(const Json& box, int image_width, int image_height, const YoloFormat& format) {
    const auto index = class_index(json::at(box, "class_id"), format.class_ids);
    const double x = json::number_at(box, "x");
    const double y = json::number_at(box, "y");
    const double width = json::number_at(box, "width");
    const double height = json::number_at(box, "height");
    auto line =
        fmt::format("{} {} {} {} {}", index, share(x + width / 2, image_width), share(y + height / 2, image_height),
                    share(width, image_width), share(height, image_height));
    if (!format.with_keypoints) {
        return line;
    }

    const auto& keypoints = json::list_at(box, "keypoints");
    for (const auto& keypoint : keypoints) {
        line +=
            fmt::format(" {} {} {}", share(json::number_at(keypoint, "x"), image_width),
                        share(json::number_at(keypoint, "y"), image_height), visibility(json::at(keypoint, "visible")));
    }
    // In the keypoint format a box without keypoints still ends in a space; the plain format,
    // returned above, has none.
    return keypoints.empty() ? line + ' ' : line;
}

struct ImageLabels {
    /// Empty for an image without boxes.
    std::string lines;
    /// Those of its first box.
    std::size_t keypoint_count = 0;
};

// Runs for each entry of the images folder, sub-folders included. An entry without a label file
// returns before its size is read, so it need not be an image. It writes nothing itself, which
// leaves the saving to the ordered step in convert_splits.
ImageLabels translate_labels(const fs::path& split, const fs::path& image, const YoloFormat& format) {
    const auto label_file = split / "labels" / (io_info::get_file_name(image) + ".json");
    if (!io_info::file_exists(label_file)) {
        return {};
    }
    const auto boxes = operations::get_json_data_from_file(label_file);
    const auto [width, height] = io_info::get_image_size(image);
    try {
        ImageLabels labels{yolo_lines(boxes, width, height, format)};
        // front() needs a box. An image without boxes keeps a count of 0, which convert_splits
        // passes over because its lines are empty.
        if (format.with_keypoints && !boxes.empty()) {
            labels.keypoint_count = json::list_at(boxes.front(), "keypoints").size();
        }
        return labels;
    } catch (const Error&) {
        rethrow_naming(label_file);
    }
}

/// Unlike `save_to_txt_file` it does not wait for the disk, which would take far longer than all the rest.
void save_labels(const fs::path& file, std::string_view lines) try {
    files::write(file, lines);
} catch (const std::exception&) {
    std::throw_with_nested(TXTFileCreationError("couldn't save txt data to " + file.string()));
}

/// The copy would tell a missing split only as a folder that it can't open.
void copy_images(const fs::path& source, const fs::path& target, std::string_view split, const std::stop_token& stop) {
    std::error_code unknown;
    if (!fs::is_directory(source, unknown)) {
        // A folder that may not be looked into is there all the same.
        const bool missing =
            !unknown || unknown == std::errc::no_such_file_or_directory || unknown == std::errc::not_a_directory;
        // A plain file in the folder's place sets no error code and counts as a missing split too,
        // while a denied permission keeps the system's own message.
        throw_with_cause(
            FolderCopyError(fmt::format("couldn't copy folder from {} to {}", source.string(), target.string())),
            missing ? fmt::format("the dataset has no {} split", split) : unknown.message());
    }
    operations::copy_folder(source, target, stop);
}

/// The images below sub-folders of a split's images, which are copied along but get no labels: an image's label file
/// is found by its name alone, at the top of the labels folder.
std::size_t images_in_sub_folders(const std::vector<fs::path>& entries) {
    // Counts regular files at any depth, whatever their type: beside a top-level a.jpg, more/b.jpg
    // and more/deep/c.jpg give 2.
    std::size_t count = 0;
    for (const auto& entry : entries) {
        if (std::error_code unknown; fs::is_directory(entry, unknown)) {
            for (const auto& file : fs::recursive_directory_iterator(entry)) {
                count += file.is_regular_file(unknown) ? 1 : 0;
            }
        }
    }
    return count;
}

/// "1 image was", "2 images were".
std::string images_were(std::size_t count) {
    return count == 1 ? "1 image was" : fmt::format("{} images were", count);
}

// No count means that no image had boxes; a count of 0 means that the last labelled image's first
// box had no keypoints. to_yolov8 refuses only the former.
struct Splits {
    /// That of the last image that has boxes, if any has.
    std::optional<std::size_t> keypoint_count;
    std::size_t unlabelled_in_sub_folders = 0;
};

Splits convert_splits(const Conversion& conversion, const Json& manifest, bool with_keypoints) {
    YoloFormat format{.with_keypoints = with_keypoints};
    // The order here fixes the number of each class in the labels, and a box whose class is not
    // among these makes class_index throw.
    for (const auto& record : trained_classes(manifest)) {
        format.class_ids.push_back(json::at(record, "id"));
    }
    const auto subject = conversion.dataset ? *conversion.dataset + " dataset" : "dataset";

    Splits splits;
    for (const auto split : SPLITS) {
        const auto source = conversion.source / split;
        const auto target = conversion.target / split;
        operations::create_folder_if_it_doesnt_exist(target);
        log::info(fmt::format("copying {} {} images to {} folder...", subject, split,
                              with_keypoints ? "yolo_v8" : "yolo_darknet"));
        copy_images(source / "images", target / "images", split, conversion.stop);
        operations::create_folder_if_it_doesnt_exist(target / "labels");
        // Listed from the source, since the label files are looked up beside it. Sub-folders stay
        // in the list for the count below.
        const auto images = io_info::list_folder(source / "images");

        log::info(fmt::format("translating {} {} labels:", subject, split));
        console::print_space();
        ProgressBar bar({.total = std::ssize(images)});
        const auto translate = [&](const fs::path& image) { return translate_labels(source, image, format); };
        // The second callback relies on getting results in the order of the images: each labelled
        // image overwrites the keypoint count, so otherwise the one that counts would depend on
        // timing.
        parallel::in_order(images, translate, [&](const fs::path& image, const ImageLabels& labels) {
            // Checked before each save, so a stop ends the split between two label files. What was
            // already written is left to the caller to remove.
            throw_if_stopped(conversion.stop);
            // An image without boxes gets no text file, and must not reset the keypoint count to
            // 0.
            if (!labels.lines.empty()) {
                save_labels(target / "labels" / (io_info::get_file_name(image) + ".txt"), labels.lines);
                splits.keypoint_count = labels.keypoint_count;
            }
            bar.advance();
        });
        bar.close();
        console::print_space();
        if (const auto unlabelled = images_in_sub_folders(images); unlabelled > 0) {
            log::info(
                fmt::format("of the {} split, {} copied without labels from sub-folders of {}; only the images "
                            "at its top get labels",
                            split, images_were(unlabelled), (source / "images").string()));
            splits.unlabelled_in_sub_folders += unlabelled;
        }
    }
    return splits;
}

}  // namespace

// The newline goes before each line but the first, so the text has no newline at its end and an
// empty list gives an empty string. Testing for empty lines finds the first box because box_line
// returns at least the class index.
std::string yolo_lines(const Json& boxes, int image_width, int image_height, const YoloFormat& format) {
    std::string lines;
    for (const auto& box : as_boxes(boxes)) {
        lines += lines.empty() ? "" : "\n";
        lines += box_line(box, image_width, image_height, format);
    }
    return lines;
}

void to_yolo_darknet(const Conversion& conversion) {
    const auto manifest = operations::get_json_data_from_file(conversion.source / MANIFEST);
    convert_splits(conversion, manifest, /*with_keypoints=*/false);
    // Without a dataset name, the source path stands in for it.
    setup::create_configuration_file(manifest, conversion.dataset.value_or(conversion.source), conversion.target);
}

void to_yolov8(const Conversion& conversion) {
    const auto manifest = operations::get_json_data_from_file(conversion.source / MANIFEST);
    const auto [keypoint_count, unlabelled] = convert_splits(conversion, manifest, /*with_keypoints=*/true);
    // Thrown before the configuration is written, since that can't be filled in without the count.
    if (!keypoint_count) {
        constexpr std::string_view UNKNOWN =
            "no image of the dataset has a label, so its number of keypoints is unknown";
        throw DatasetError(
            unlabelled == 0
                ? std::string(UNKNOWN)
                : fmt::format("{}: {} copied without labels from sub-folders of the splits' images folders; only the "
                              "images at the top of those folders get labels",
                              UNKNOWN, images_were(unlabelled)));
    }
    // Each keypoint maps to itself, so 4 keypoints give 0, 1, 2, 3: mirroring an image swaps no
    // keypoint with another.
    std::vector<int> flip_idx(*keypoint_count);
    std::iota(flip_idx.begin(), flip_idx.end(), 0);
    create_yolov8_configuration_file(manifest, conversion.target,
                                     {static_cast<int>(*keypoint_count), VALUES_PER_KEYPOINT}, flip_idx);
}

}  // namespace orvex::setup::detail
