#include <array>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "orvex/base/json.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::setup {
namespace {

namespace fs = std::filesystem;

constexpr int SQUARE = 9;
constexpr int DISC = 7;
const cv::Size PICTURE_SIZE{96, 64};

struct Shape {
    /// The manifest's "id" of its class.
    int class_id;
    cv::Rect box;
};

struct Picture {
    std::string split;
    std::string name;
    std::vector<Shape> shapes;
    /// Without shapes, whether it still has a label file, which holds an empty list then.
    bool has_label_file = true;
};

/// Names with several dots and with blanks, both kinds of picture file, pictures without shapes with a label file and
/// without one.
const std::vector<Picture> PICTURES{
    {"train", "street.01.jpg", {{SQUARE, {4, 6, 30, 20}}, {DISC, {50, 20, 24, 24}}}},
    {"train", "park.png", {{DISC, {10, 10, 40, 40}}}},
    {"train", "two squares.png", {{SQUARE, {60, 30, 30, 30}}, {SQUARE, {5, 40, 20, 16}}}},
    {"train", "empty field.png", {}},
    {"train", "unlabelled.jpg", {}, false},
    {"valid", "yard.jpg", {{DISC, {30, 8, 36, 36}}, {SQUARE, {70, 40, 20, 20}}}},
    {"valid", "corner.png", {{SQUARE, {0, 0, 24, 24}}}},
    {"test", "road.2.png", {{DISC, {40, 20, 30, 30}}}},
    {"test", "lot.jpg", {{SQUARE, {12, 30, 40, 30}}, {DISC, {66, 4, 26, 26}}}},
};

constexpr std::array SPLITS{"train", "valid", "test"};

/// An epoch on these pictures takes seconds, but starting torch and Ultralytics on a busy machine can take minutes.
constexpr Seconds TRAINING_PATIENCE{180};

cv::Point centre(const cv::Rect& box) {
    return (box.tl() + box.br()) / 2;
}

Json keypoint(int x, int y, Json visible) {
    return {{"x", x}, {"y", y}, {"visible", std::move(visible)}};
}

/// Each shape has three keypoints: two corners and its centre, whose visibility is given in each of its forms.
std::string label_file(const Picture& picture) {
    Json labels = Json::array();
    for (const auto& [class_id, box] : picture.shapes) {
        const auto corner = box.br();
        const auto middle = centre(box);
        labels.push_back({{"class_id", class_id},
                          {"x", box.x},
                          {"y", box.y},
                          {"width", box.width},
                          {"height", box.height},
                          {"keypoints", Json::array({keypoint(box.x, box.y, 2), keypoint(corner.x, corner.y, true),
                                                     keypoint(middle.x, middle.y, "0")})}});
    }
    return json::dump(labels);
}

void draw(const Picture& picture, const fs::path& file) {
    cv::Mat image(PICTURE_SIZE, CV_8UC3, cv::Scalar(70, 70, 70));
    for (const auto& [class_id, box] : picture.shapes) {
        if (class_id == SQUARE) {
            cv::rectangle(image, box, cv::Scalar(0, 0, 255), cv::FILLED);
        } else {
            cv::ellipse(image, centre(box), box.size() / 2, 0, 0, 360, cv::Scalar(0, 255, 0), cv::FILLED);
        }
    }
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(cv::imwrite(file, image));
}

/// A dataset as a pull leaves it, with a superclass before its two classes.
void write_pulled_dataset(const fs::path& folder) {
    test::write_file(folder / "manifest.json", R"({"files": {}, "classes": [
        {"id": 5, "name": "shape", "color": "#000000", "is_superclass": true},
        {"id": 9, "name": "square", "color": "#ff0000", "is_superclass": false},
        {"id": 7, "name": "disc", "color": "#00ff00", "is_superclass": false}]})");
    for (const auto& picture : PICTURES) {
        draw(picture, folder / picture.split / "images" / picture.name);
        if (picture.has_label_file) {
            test::write_file(folder / picture.split / "labels" / (fs::path(picture.name).stem().string() + ".json"),
                             label_file(picture));
        }
    }
}

/// What Ultralytics should find in each split folder: every picture, a label for each one with shapes and no other,
/// every shape, nothing corrupt.
std::string every_picture_found(bool with_keypoints) {
    std::string lines;
    for (const std::string split : SPLITS) {
        int pictures = 0;
        int labelled = 0;
        std::size_t shapes = 0;
        for (const auto& picture : PICTURES) {
            if (picture.split == split) {
                ++pictures;
                labelled += picture.shapes.empty() ? 0 : 1;
                shapes += picture.shapes.size();
            }
        }
        lines +=
            fmt::format("{}: {} images, {} labelled, {} without labels, 0 empty, 0 corrupt, {} boxes{}\n", split,
                        pictures, labelled, pictures - labelled, shapes, with_keypoints ? ", keypoints [3, 3]" : "");
    }
    return lines;
}

/// Ultralytics from PyPI trains on what `orvex dataset translate` writes.
class StockTrainer : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        python_ = test::python_with_pypi_packages(reason);
        if (!python_) {
            GTEST_SKIP() << reason;
        }
        ASSERT_NO_FATAL_FAILURE(write_pulled_dataset(pulled_));
    }

    /// Translates the pulled dataset into `format`, then has the trainer train `model` on it; returns its report.
    /// Translates again after, into the layout as the trainer left it.
    test::Finished train(const std::string& format, const std::string& model) {
        const auto layout = test::scratch() / format;
        const auto translate = [&] {
            const auto translated = test::run({test::program("orvex"), "dataset", "translate", "--input", pulled_,
                                               "--output", layout, "--format", format});
            EXPECT_EQ(translated.status, 0) << translated.err;
        };
        translate();
        auto trained = test::Child({*python_, test::source_file("tests/interop/yolo_trainer_peer.py"), model,
                                    layout / "configuration.yaml", test::scratch() / "trainer"})
                           .wait(TRAINING_PATIENCE);
        // What the trainer added among the layout's files goes with the layout.
        EXPECT_TRUE(fs::exists(layout / "train/labels.cache"));
        translate();
        EXPECT_FALSE(fs::exists(layout / "train/labels.cache"));
        return trained;
    }

    std::optional<std::string> python_;
    fs::path pulled_ = test::scratch() / "pulled";
};

TEST_F(StockTrainer, DetectsOnTheDarknetLayout) {
    const auto trained = train("yolo_darknet", "yolov8n.yaml");
    // The Darknet configuration gives the classes' names under "classes", which Ultralytics does not read: it names
    // them by their number.
    EXPECT_EQ(trained.out, every_picture_found(false) + "names: class_0, class_1\nepochs: 1\n") << trained.err;
    EXPECT_EQ(trained.status, 0);
}

TEST_F(StockTrainer, LearnsKeypointsOnTheYolov8Layout) {
    const auto trained = train("yolov8", "yolov8n-pose.yaml");
    EXPECT_EQ(trained.out, every_picture_found(true) + "names: square, disc\nepochs: 1\n") << trained.err;
    EXPECT_EQ(trained.status, 0);
}

}  // namespace
}  // namespace orvex::setup
