/*
 * Translates small made-up datasets into the yolo_darknet, yolov8 and paddleocr layouts and checks
 * the trees, messages, statuses and exit codes that result. Most tests write a dataset with
 * `given`, translate it in process as a session or the command line would, or run the `orvex`
 * program as a child, then compare `read_tree` of the output with an expected `Tree`. The `source`
 * path, the captured log and the recorded statuses are shared by a test's steps, so `given` comes
 * before a translation, and `reference` reflects the dataset as it stands when called. Later tests
 * stop, signal or starve child processes to fix the order in which translations and pulls meet.
 */
#include <iostream>
#include <set>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/loop/interrupt.hpp"

#include "fixtures.hpp"
#include "support/child.hpp"

namespace orvex::setup {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

// The extension picks the codec. The bytes come back as a string because a `Tree` holds file
// contents as strings, so an encoded image can be written to disk and compared byte for byte with
// what a translation wrote.
std::string encoded(const cv::Mat& image, const std::string& extension = ".png") {
    std::vector<uchar> bytes;
    cv::imencode(extension, image, bytes);
    return {bytes.begin(), bytes.end()};
}

// OpenCV takes rows before columns, so height goes first here while callers give width first:
// `blank_image(640, 480)` is 640 wide and 480 high.
std::string blank_image(int width, int height, const std::string& extension = ".png") {
    return encoded(cv::Mat::zeros(height, width, CV_8UC3), extension);
}

// The upper bound of `randu` is exclusive, so 256 gives the full range 0 to 255. Random pixels
// tell one crop from another, which black ones cannot, and hardly compress: 200 by 200 pixels of
// three bytes stay near 120,000 bytes as a PNG, which the full-disk tests count on.
cv::Mat noise(int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

// The text goes into the JSON as it is, so it must hold no quote or backslash. The doubled braces
// are fmt's escape for single ones. The box covers the top left 2 by 2 pixels, so from a blank
// image its crop equals `blank_image(2, 2)`.
std::string text_box(const std::string& text) {
    return fmt::format(R"([{{"x": 0, "y": 0, "width": 2, "height": 2, "text": "{}"}}])", text);
}

/// The layout's files, without the mark that lists them.
Tree without_mark(Tree tree) {
    // Works on its own copy of the tree, and erasing by key does nothing when no mark is there, so
    // trees without one may be passed too.
    tree.erase(".orvex-layout");
    return tree;
}

// The translator reads `source`, which a test may point elsewhere before it calls `given` or
// `translate`. The two `translate` overloads differ in more than their arguments: with a format
// alone the translation runs as a session, writes to `format_folder(format)` and records statuses;
// with paths it runs as the command line and records none.
class Translate : public testing::Test {
protected:
    /// Makes the pulled dataset anew.
    void given(const Tree& tree) {
        // Clears what an earlier `given` of the same test wrote, so a tree never mixes with the
        // one before it. Layouts already written elsewhere are left, which lets a test translate a
        // second dataset over the first one's layout.
        fs::remove_all(source);
        // A translation refuses a dataset that lacks a split, so the three image folders are made
        // even when the tree has nothing to put in them.
        for (const auto* split : {"train", "test", "valid"}) {
            fs::create_directories(source / split / "images");
        }
        // The manifest lists no files, but its classes are what label ids are looked up in: with
        // `CLASSES`, id 9 becomes index 0 and id 7 index 1, while id 5 is unknown and serves as
        // the bad label.
        test::write_file(source / "manifest.json", fmt::format(R"({{"files": {{}}, "classes": {}}})", CLASSES));
        write_tree(source, tree);
    }

    /// As the command line does: in one task, so that an interrupt meets the translation's wait, which undoes it,
    /// and never a task that has yet to begin that wait.
    static void run(DatasetTranslator& translator) {
        // The coroutine reads `translator` through the closure's reference capture, so the closure
        // must outlive it. As a temporary it lives to the end of the full expression, which is
        // when `run_until_complete` has returned; storing the task and running it in a later
        // statement would leave it with a dead closure.
        loop::run_until_complete([&]() -> Task<> {
            co_await translator.translate();
            co_await translator.wait();
        }());
    }

    // Hands back the translator before it has run, for tests that look at `error()` or
    // `translating()` afterwards or that cancel it. Its status messages land in `statuses`, in the
    // order they are sent.
    DatasetTranslator session_translator(const std::string& format) {
        auto args = installation_args();
        args["label_format"] = format;
        return DatasetTranslator(args, {.remote = recording(statuses)});
    }

    /// As a session does.
    void translate(const std::string& format) {
        auto translator = session_translator(format);
        run(translator);
    }

    // Errors leave through `run` as exceptions, as they do in a session, so a test can match their
    // type, which an exit status would not show.
    static void translate(const fs::path& input, const fs::path& output, const std::string& format) {
        DatasetTranslator translator({{"input", input}, {"output", output}, {"format", format}}, {.from_cli = true});
        run(translator);
    }

    /// The layout of the dataset as it is now, written where nothing was.
    Tree reference(const std::string& format) {
        // Runs a real translation in the command line's way, so it throws if the dataset cannot be
        // translated, and its log lines join those of the test. Its configuration.yaml is the one
        // for a path as input, not for the dataset's name, so a comparison with a session's layout
        // has to allow for that.
        const auto folder = test::scratch() / "reference" / format;
        fs::remove_all(folder);
        translate(source, folder, format);
        return without_mark(read_tree(folder));
    }

    // Gathers lines over the whole test, across translations; a check of the complete list fits
    // only a test that has translated once.
    test::LogCapture log;
    std::vector<std::string> statuses;
    fs::path source = format_folder();
};

// Boxes go from a corner and a size in pixels to a centre and a size as fractions of the image.
// The tree comparison also shows what must not appear: a label for an image with an empty list of
// boxes, for an unlabelled image, or for one that has left the dataset.
TEST_F(Translate, ToYoloDarknet) {
    // The name `street.01.jpg` has two dots, and only the last part is its extension: the label is
    // `street.01.json`. The text "never opened" is no image, so the translation would fail if it
    // decoded an image that has no label.
    const Tree images{{"train/images/street.01.jpg", blank_image(640, 480, ".jpg")},
                      {"train/images/no boxes.png", blank_image(4, 4)},
                      {"test/images/unlabelled.png", "never opened"},
                      {"test/images/folder/inner", "copied too"},
                      {"valid/images/wide.png", blank_image(1000, 10)}};
    given(images);
    write_tree(source,
               {{"train/labels/street.01.json", R"([{"class_id": 7, "x": 10, "y": 20, "width": 30, "height": 40},
                            {"class_id": 9.0, "x": 0, "y": 0, "width": 640, "height": 480}])"},
                {"train/labels/no boxes.json", "[]"},
                {"valid/labels/wide.json", R"([{"class_id": 9, "x": 0, "y": -30, "width": 0.01, "height": 20}])"}});
    // An earlier translation's label of an image that has left the dataset, from before layouts were marked.
    test::write_file(format_folder("yolo_darknet") / "train/labels/gone.txt", "0 0.5 0.5 1.0 1.0");
    translate("yolo_darknet");

    Tree expected = images;
    // On 640 by 480 pixels, the box at 10, 20 of size 30 by 40 has its centre at 25, 40: 25/640 =
    // 0.0390625 and 40/480 = 0.0833. Its size gives 30/640 = 0.046875 and 40/480 again. The class
    // id 9.0 counts as 9, and the last line has no line feed.
    expected["train/labels/street.01.txt"] =
        "1 0.0390625 0.08333333333333333 0.046875 0.08333333333333333\n0 0.5 0.5 1.0 1.0";
    // On 1000 by 10 pixels the centre is 0.005/1000 = 5e-06 across and (-30 + 10)/10 = -2.0 down,
    // with a height of 20/10 = 2.0. Values outside 0 to 1 are written as they come, not clamped.
    expected["valid/labels/wide.txt"] = "0 5e-06 -2.0 1e-05 2.0";
    expected["configuration.yaml"] = configuration_of("pets");
    EXPECT_EQ(without_mark(read_tree(format_folder("yolo_darknet"))), expected);
    // A tree holds files and no empty folders, so the comparison above cannot show that a split
    // without labels still gets its labels folder.
    EXPECT_TRUE(fs::is_directory(format_folder("yolo_darknet") / "test/labels"));
    // A count of 1 means that the layout holds a copy: with a hard link, a change to the layout's
    // image would change the dataset's too.
    EXPECT_EQ(fs::hard_link_count(source / "valid/images/wide.png"), 1);
    EXPECT_THAT(statuses, ElementsAre("TRANSLATING_DATASET to desk", "DATASET_TRANSLATED to desk"));
    // Two lines for each split in the order train, test, valid, the note about the sub-folder
    // right after its split, and the closing line: eight in all. The file `folder/inner` is the
    // one image that the note counts.
    EXPECT_THAT(log.lines(),
                ElementsAre("info: copying pets dataset train images to yolo_darknet folder...",
                            "info: translating pets dataset train labels:", HasSubstr(" test "), HasSubstr(" test "),
                            "info: of the test split, 1 image was copied without labels from sub-folders of " +
                                (source / "test/images").string() + "; only the images at its top get labels",
                            HasSubstr(" valid "), HasSubstr(" valid "), "info: dataset translated successfully"));
}

// Checks the keypoints that yolov8 adds after the box: x and y as fractions of the image, then the
// visibility as a whole number.
TEST_F(Translate, ToYolov8) {
    const auto box = [](std::string_view keypoints) {
        return fmt::format(R"({{"class_id": 9, "x": 50, "y": 25, "width": 100, "height": 50, "keypoints": [{}]}})",
                           keypoints);
    };
    const auto image = blank_image(200, 100);
    // The box of 100 by 50 at 50, 25 on a 200 by 100 image has its centre at 100, 50, hence four
    // times 0.5. The keypoint's x of 0.01 becomes 0.01/200 = 5e-05. Visibility is cut towards
    // zero, so 2.9 gives 2 and -0.5 gives 0; the text " 2" counts as 2 and `true` as 1.
    given({{"train/images/a.png", image},
           {"train/labels/a.json", "[" + box(R"({"x": 0.01, "y": 0, "visible": 2.9}, {"x": 0, "y": 0, "visible": " 2"},
                                                {"x": 0, "y": 0, "visible": -0.5})") +
                                       "]"},
           {"valid/images/b.png", image},
           {"valid/labels/b.json",
            "[" + box(R"({"x": 100, "y": 50, "visible": true}, {"x": 0, "y": 0, "visible": 0})") + "," + box("") + "]"},
           {"valid/images/c.png", image},
           {"valid/labels/c.json", "[]"}});
    const auto target = test::scratch() / "out";
    // The output is passed as a relative path, so that the check of the configuration below shows
    // that the path written there is the absolute, canonical one.
    translate(source, fs::relative(target), "yolov8");

    auto written = read_tree(target);
    EXPECT_EQ(written["train/labels/a.txt"], "0 0.5 0.5 0.5 0.5 5e-05 0.0 2 0.0 0.0 2 0.0 0.0 0");
    // The second box has no keypoints, and its line ends in the space that would come before them.
    EXPECT_EQ(written["valid/labels/b.txt"], "0 0.5 0.5 0.5 0.5 0.5 0.5 1 0.0 0.0 0\n0 0.5 0.5 0.5 0.5 ");
    // The shape [2, 3] stands for two keypoints of three values each. The class name is quoted
    // because YAML 1.1 readers take a bare `no` for a boolean.
    EXPECT_EQ(written["configuration.yaml"],
              "flip_idx: [0, 1]\nkpt_shape: [2, 3]\nnames:\n  0: cat\n  1: 'no'\npath: " +
                  fs::canonical(target).string() + "\ntest: test/images\ntrain: train/images\nval: valid/images\n");
    EXPECT_EQ(log.lines().front(), "info: copying dataset train images to yolo_v8 folder...");

    // The number of keypoints is learned from labels. With an image but no label there is nothing
    // to learn it from, and the translation fails instead of writing a configuration with a
    // made-up shape.
    given({{"train/images/a.png", image}});
    EXPECT_THAT([&] { translate("yolov8"); }, test::throws<DatasetError>(HasSubstr("no image")));
}

// Images 100 to 399 have good labels, 400 has an unknown class, and 401 to 499 hold JSON that
// cannot be parsed. With three digits throughout, the order by name is the order by number.
// However the work is spread, the error has to be the one of 400, a `KeyError`, and not a parse
// error of a later file.
TEST_F(Translate, StopsAtTheFirstBadLabelInOrderAndKeepsItsError) {
    Tree tree;
    const auto image = blank_image(4, 4);
    for (int i = 100; i < 500; ++i) {
        tree[fmt::format("train/images/{}.png", i)] = image;
        tree[fmt::format("train/labels/{}.json", i)] =
            i > 400 ? "{"
                    : fmt::format(R"([{{"class_id": {}, "x": 0, "y": 0, "width": 1, "height": 1}}])", i < 400 ? 9 : 5);
    }
    given(tree);
    auto translator = session_translator("yolo_darknet");
    EXPECT_THAT([&] { run(translator); }, test::throws<KeyError>(HasSubstr("400.json: the class 5")));

    // After a failure the translator still counts as translating and keeps the error, while the
    // closing status is never sent. What was written for the 300 good labels before the bad one is
    // gone with the folder.
    EXPECT_TRUE(translator.translating());
    EXPECT_THAT(describe(translator.error()), HasSubstr("400.json"));
    EXPECT_THAT(statuses, ElementsAre("TRANSLATING_DATASET to desk"));
    EXPECT_FALSE(fs::exists(format_folder("yolo_darknet")));
}

// An error must name the file at fault, since a dataset may hold thousands. The complaints are
// regular expressions, in which the name has to come before the reason.
TEST_F(Translate, SaysWhichFileItCannotUse) {
    struct Case {
        std::string format;
        std::string image;
        std::string label;
        std::string complaint;
    };
    const auto image = blank_image(4, 4);
    const auto box = [](std::string_view rest) {
        return fmt::format(R"([{{"class_id": 9, "y": 0, "width": 1, "height": 1, {}}}])", rest);
    };
    // The values sit right at the edge of what is accepted. `null` is valid JSON but no list; the
    // text "1.5" is refused as a visibility although the number 2.9 is cut to 2; and x = 4 on an
    // image 4 pixels wide starts just past its last column, so the box covers no pixel.
    const std::vector<Case> cases{
        {"yolo_darknet", image, "[", "couldn't parse json data from .*a.json"},
        {"yolo_darknet", image, "null", "a.json: .*list"},
        {"yolo_darknet", image, box(R"("z": 0)"), "a.json: .*x"},
        {"yolo_darknet", "no image", box(R"("x": 0)"), "a.png"},
        {"yolov8", image, box(R"("x": 0)"), "a.json: .*keypoints"},
        {"yolov8", image, box(R"("x": 0, "keypoints": [{"x": 0, "y": 0, "visible": "1.5"}])"), "a.json: .*visible"},
        {"paddleocr", image, box(R"("x": 4, "text": "outside")"), "a.json: .*no pixel"},
        {"paddleocr", image, box(R"("x": 0, "text": 5)"), "a.json: .*text"},
        {"paddleocr", "no image", box(R"("x": 0, "text": "a")"), "couldn't decode .*a.png"}};
    for (const auto& bad : cases) {
        // The bad pair lies in the test split, which comes after train, so the output has been
        // begun by the time the error is met and its absence below shows that it was cleared away.
        given({{"test/images/a.png", bad.image}, {"test/labels/a.json", bad.label}});
        EXPECT_THAT([&] { translate(bad.format); }, test::throws<Error>(testing::ContainsRegex(bad.complaint)));
        EXPECT_FALSE(fs::exists(format_folder(bad.format))) << bad.complaint;
    }

    // What is missing is told as such, after what the copy and the reading say.
    const auto describing = [](const std::string& cause) {
        // Matches the end of the full description, so the innermost cause has to be told last,
        // after the context that the outer errors add.
        return testing::ResultOf([](const Error& failure) { return describe(failure); }, EndsWith(cause));
    };
    given({});
    fs::remove_all(source / "test");
    EXPECT_THAT([&] { translate("yolo_darknet"); },
                testing::Throws<FolderCopyError>(describing("test/images: the dataset has no test split")));
    fs::remove(source / "manifest.json");
    EXPECT_THAT([&] { translate("yolov8"); },
                testing::Throws<JSONFileParseError>(describing("manifest.json: there is no such file")));
    given({});
    // The input is one folder too high: the manifest lies in a folder below it, and the message
    // has to point there.
    EXPECT_THAT([&] { translate(source.parent_path(), test::scratch() / "out", "yolo_darknet"); },
                testing::Throws<JSONFileParseError>(
                    describing(fmt::format("there is no such file, but there is {}: pass the folder {} as the input",
                                           (source / "manifest.json").string(), source.string()))));
    // Labels are found by an image's name alone.
    given({{"train/images/d/a.png", image}, {"train/labels/d/a.json", box(R"("x": 0, "keypoints": [])")}});
    // The label `train/labels/d/a.json` exists, but labels are looked up just for images at the
    // top of a split's images folder, so this dataset has no usable label and its keypoints stay
    // unknown.
    EXPECT_THAT([&] { translate("yolov8"); },
                test::throws<DatasetError>(EndsWith(
                    "is unknown: 1 image was copied without labels from sub-folders of the splits' images folders; "
                    "only the images at the top of those folders get labels")));

    // A split that may not be looked into is there all the same.
    given({});
    // Root passes permission bits by, so the program runs through `bound_by_modes`. The folder is
    // there but cannot be entered, which must be told as a refusal and not as a missing split.
    fs::permissions(source / "valid", fs::perms::none);
    const auto refused =
        test::run(test::bound_by_modes({test::program("orvex"), "dataset", "translate", "--input", source, "--output",
                                        test::scratch() / "out", "--format", "yolo_darknet"}));
    // Restored before the checks, so that the folder can be entered and removed again whatever
    // they find.
    fs::permissions(source / "valid", fs::perms::owner_all);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr((source / "valid/images").string() + " to "));
    EXPECT_THAT(refused.err, EndsWith("valid/images: Permission denied\n"));
}

// The paddleocr layout holds a cropped image for each box with text, and a list of their texts.
// The source lies below a folder named `train` to show that the split is judged by the path inside
// the dataset: otherwise everything would land in `train`.
TEST_F(Translate, ToPaddleOcr) {
    source = test::scratch() / "train/source";
    const auto page = noise(40, 30);
    const auto small = blank_image(4, 4);
    // Numbers are cut towards zero before the box is clipped to the 40 by 30 page. So 12.9, -0.5,
    // 5.9, 4 gives x 12, y 0, 5 by 4. The box at 35, -2 of size 1e30 by 8 keeps columns 35 to 39
    // and rows 0 to 5, thus 5 by 6; a width that large must not overflow on the way.
    given({{"train/images/page.PNG", encoded(page)},
           {"train/labels/page.json", R"([{"x": 12.9, "y": -0.5, "width": 5.9, "height": 4, "text": "größe"},
                {"x": 0}, {"text": ""}, {"x": 35, "y": -2, "width": 1e30, "height": 8, "text": "a\tb\r\nc"}])"},
           {"train/images/twin.png", small},
           {"test/images/twin.png", small},
           {"test/labels/twin.json", text_box("in test")},
           {"valid/images/twin.png", small},
           {"valid/labels/twin.json", text_box("in valid")},
           {"scans/loose.png", small},
           {"notes/loose.json", text_box("loose")},
           {"valid/images/wordless.png", "never opened"},
           {"valid/labels/wordless.json", "[{}]"},
           {"classes.png", small},
           {"classes.json", text_box("ignored")}});
    const auto target = test::scratch() / "out";
    translate(source, target, "paddleocr");

    std::string dictionary;
    // The printable ASCII characters without the space, 33 to 126, make 94 lines. The loop ends
    // with the character at 127, which still fits a signed `char`.
    for (char character = '!'; character <= '~'; ++character) {
        dictionary += {character, '\n'};
    }
    const auto corner = blank_image(2, 2);
    // Boxes without text take no number, so the page's crops are 1 and 2 although two empty boxes
    // lie between them. The `twin` of the test split comes before the one of valid in a shared
    // count. Outside train everything goes to `eval`, even from `scans`, whose label is found in
    // `notes` by name. Tabs and line breaks in a text become single spaces, since they would break
    // the list.
    EXPECT_EQ(without_mark(read_tree(target)),
              (Tree{{"dictionary.txt", dictionary},
                    {"train/labels.txt", "page-1.PNG\t größe\npage-2.PNG\t a b c\n"},
                    {"train/page-1.PNG", encoded(page(cv::Rect(12, 0, 5, 4)))},
                    {"train/page-2.PNG", encoded(page(cv::Rect(35, 0, 5, 6)))},
                    {"eval/labels.txt", "loose-1.png\t loose\ntwin-1.png\t in test\ntwin-2.png\t in valid\n"},
                    {"eval/loose-1.png", corner},
                    {"eval/twin-1.png", corner},
                    {"eval/twin-2.png", corner}}));
    // The three are `{"x": 0}` and `{"text": ""}` of the page and the `{}` of `wordless`. That
    // image is no image at all, so it must not be decoded when no box of it has text.
    EXPECT_THAT(log.lines(), testing::Contains("info: 3 boxes had no text, and so gave no image"));
}

TEST_F(Translate, ToPaddleOcrShortensOnlyTheNamesThatTheFileSystemWouldRefuse) {
    const auto target = test::scratch() / "out";
    fs::create_directories(target);
    // `pathconf` needs a path that exists, hence the folder made above. It gives -1 where there is
    // no limit, which skips the test as well.
    const auto limit = ::pathconf(target.c_str(), _PC_NAME_MAX);
    if (limit != 255) {
        GTEST_SKIP() << "the names are made for the usual limit of 255 bytes, and this file system's is " << limit;
    }
    // Names of box images that are one byte too long, or that grow too long at the tenth box. Two stems, as long as
    // their label files allow, differ only in their last byte; a character of two bytes straddles the end of what a
    // shortened name can keep of them.
    std::string shared = "a";
    // One byte and 124 characters of two bytes make 249; the digit added later makes 250. With
    // `.json` that is 255 bytes, the longest name allowed, while `-1.png` would make 256.
    for (int i = 0; i < 124; ++i) {
        shared += "é";
    }
    struct Image {
        std::string split;
        std::string stem;
        int boxes;
    };
    // The stem of 250 bytes is too long from its first box on. The one of 249 fits up to `-9.png`,
    // 255 bytes in all, and fails at `-10.png` with 256. The stems ending in 1 and 2 would collide
    // in `train` if they were merely cut. The same stem in test and valid must continue one count
    // in `eval`.
    const std::vector<Image> images{{"train", std::string(250, 'x'), 2},
                                    {"train", shared + "1", 1},
                                    {"train", shared + "2", 1},
                                    {"train", std::string(249, 'y'), 10},
                                    {"train", "short", 1},
                                    {"test", shared + "1", 1},
                                    {"valid", shared + "1", 1}};
    Tree dataset;
    struct BoxImage {
        std::string folder;
        std::string stem;
        std::string ending;
    };
    std::map<std::string, BoxImage> boxes;  // By the box's text.
    std::map<std::string, int> numbers;     // By the folder and the stem, numbered through "test" and then "valid".
    for (std::size_t image = 0; image < images.size(); ++image) {
        const auto& [split, stem, count] = images[image];
        const std::string folder = split == "train" ? "train" : "eval";
        std::vector<std::string> labels;
        for (int box = 1; box <= count; ++box) {
            const auto text = fmt::format("image {} box {}", image, box);
            labels.push_back(fmt::format(R"({{"x": 0, "y": 0, "width": 2, "height": 2, "text": "{}"}})", text));
            // A new key starts at 0, so the first box gets 1. The list above has test before
            // valid, which is the order in which the translation numbers them; swapping them would
            // swap the expected endings.
            boxes[text] = {folder, stem, fmt::format("-{}.png", ++numbers[folder + "/" + stem])};
        }
        dataset[split + "/images/" + stem + ".png"] = blank_image(4, 4);
        dataset[split + "/labels/" + stem + ".json"] = fmt::format("[{}]", fmt::join(labels, ", "));
    }
    given(dataset);
    translate(source, target, "paddleocr");

    std::map<std::string, std::string> named;  // The text of each box image, by its path in the layout.
    for (const auto* folder : {"train", "eval"}) {
        const auto listed = files::read(target / folder / "labels.txt");
        for (const auto line : text::split(listed, '\n')) {
            // The file ends in a line feed, so the last piece is empty and has no tab. The text
            // starts two characters after the tab's position, past the tab and the space that
            // follows it.
            if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
                const auto path = fmt::format("{}/{}", folder, line.substr(0, tab));
                EXPECT_TRUE(named.emplace(path, line.substr(tab + 2)).second) << path << " is named twice";
            }
        }
    }
    std::set<std::string> texts;
    for (const auto& [path, text] : named) {
        SCOPED_TRACE(path);
        // Stops the test here for an unknown text, because `boxes.at` below would throw on it.
        ASSERT_TRUE(boxes.contains(text)) << text;
        texts.insert(text);
        const auto& [folder, stem, ending] = boxes.at(text);
        const auto name = fs::path(path).filename().string();
        EXPECT_EQ(files::read(target / path), blank_image(2, 2));
        EXPECT_EQ(fs::path(path).parent_path(), folder);
        // A name that fits must be left exactly as it is. A shortened one must keep the number and
        // extension, stay valid UTF-8, so no `é` may be cut in half, and still begin with the
        // first 200 bytes of its stem.
        if (stem.size() + ending.size() <= 255) {
            EXPECT_EQ(name, stem + ending);
        } else {
            EXPECT_LE(name.size(), 255);
            EXPECT_TRUE(text::is_utf8(name));
            EXPECT_TRUE(name.ends_with(ending));
            EXPECT_TRUE(stem.starts_with(name.substr(0, 200)));
        }
    }
    // The paths are distinct and the texts known, so equal counts mean that each of the 17 boxes
    // is listed. With the comparison of file counts below, no crop can be on disk without a line,
    // nor a line without its crop.
    EXPECT_EQ(texts.size(), boxes.size()) << "a box is missing from labels.txt";
    auto written = without_mark(read_tree(target));
    for (const auto* listing : {"dictionary.txt", "train/labels.txt", "eval/labels.txt"}) {
        written.erase(listing);
    }
    EXPECT_EQ(written.size(), named.size()) << "a box image is missing from labels.txt";
}

TEST_F(Translate, NeverRemovesAnythingItShouldNot) {
    const auto other = test::scratch() / "other";
    const auto store = test::scratch() / "store";
    given({{"train/images/a.png", "a"}, {"scans/b.png", "b"}});
    write_tree(test::scratch(), {{"other/precious", ""}, {"store/c.png", "c"}});
    // An image of the dataset is a link into `store`, so clearing that folder for a layout would
    // destroy source data although it lies outside the dataset.
    fs::create_symlink(store / "c.png", source / "test/images/c.png");
    fs::create_directory_symlink(source, test::scratch() / "alias");
    const auto before = read_tree(source);

    // Each pair has one thing wrong: a format in the wrong case, a missing input, an input without
    // a manifest, or an output that is the source, holds it, lies in it, or reaches it by a
    // trailing slash or a link. The last is an empty path. They must fail before anything is
    // removed.
    const std::vector<std::tuple<fs::path, fs::path, std::string>> refused{
        {source, other, "YOLOV8"},
        {test::scratch() / "missing", other, "paddleocr"},
        {other, source, "yolov8"},
        {source, source / "", "yolo_darknet"},
        {source, source.parent_path(), "paddleocr"},
        {test::scratch() / "alias", source, "yolov8"},
        {source, source / "train/images", "yolo_darknet"},
        {source, source / "scans", "paddleocr"},
        {source, store, "yolo_darknet"},
        {source, "", "yolo_darknet"}};
    for (const auto& [input, output, format] : refused) {
        EXPECT_THROW(translate(input, output, format), Error) << input << " to " << output;
    }
    // A session builds its output path from the format, so these would lead to the folder of
    // formats itself or out of it.
    for (const auto* format : {"", "..", "../../other"}) {
        EXPECT_THROW(translate(format), DatasetError) << format;
    }
    // In a session an unknown format takes away the folder of that name and still succeeds, as the
    // test with `coco` shows. Given this name, the translation must leave the pulled dataset
    // whole.
    translate("orvex");
    EXPECT_EQ(read_tree(source), before);
    EXPECT_THAT(test::list_files(other), ElementsAre("precious"));
}

TEST_F(Translate, RefusesAnOutputInsideAPulledDataset) {
    given({{"train/images/a.png", blank_image(4, 4)},
           {"train/labels/a.json", R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1}])"}});
    // The translation reads a copy outside the place of pulled datasets, while `pets` stays where
    // a pull puts it. The refusals below thus come from where the output lies, not from an overlap
    // with the input.
    const auto pets = source;
    source = test::scratch() / "other";
    fs::copy(pets, source, fs::copy_options::recursive);
    const auto link = test::scratch() / "into";
    fs::create_directory_symlink(pets / "train", link);
    // Folders too, so that one made and left empty shows.
    const auto everything = [](const fs::path& folder) {
        std::set<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            entries.insert(entry.path().lexically_relative(folder).string());
        }
        return std::pair(entries, read_tree(folder));
    };
    const auto before = everything(pets);
    const auto named = "it is inside the pulled dataset pets (" + fs::canonical(pets).string() + ")";
    // The outputs include a name that does not exist yet, the dataset's own folder, and paths
    // through a link into it. The message repeats the output as it was given, but names the
    // dataset by its canonical path.
    for (const auto& output :
         {pets / "train/images/extra", pets / ".orvex-partial", pets / "yolo", pets, link, link / "images/extra"}) {
        SCOPED_TRACE(output);
        EXPECT_THAT(
            [&] { translate(source, output, "yolo_darknet"); },
            test::throws<DatasetError>(HasSubstr("won't write the layout to " + output.string() + ": " + named)));
        EXPECT_EQ(everything(pets), before);
    }
    // Beside it, where a session writes its layouts.
    translate(source, format_folder("yolo_darknet"), "yolo_darknet");
    EXPECT_TRUE(fs::exists(format_folder("yolo_darknet") / "train/images/a.png"));
    EXPECT_EQ(everything(pets), before);
    // In a folder of the user's that holds a manifest, but lies where no pull puts a dataset.
    translate(pets, source / "yolo", "yolo_darknet");
    EXPECT_TRUE(fs::exists(source / "yolo/train/images/a.png"));
}

TEST_F(Translate, FromTheCommandLineReplacesOnlyAnEmptyFolderOrALayout) {
    const auto image = blank_image(4, 4);
    given({{"train/images/a.png", image}});
    const auto place = test::scratch() / "place";
    const auto output = place / "out";
    // Of another format, so that none of its parts may stay.
    const auto layout = [&](const fs::path& folder) { translate(source, folder, "paddleocr"); };
    struct Case {
        std::string_view output;
        std::function<void()> make;
        bool is_replaced;
    };
    const std::vector<Case> cases{
        {"a file", [&] { test::write_file(output, "notes\n"); }, false},
        {"a folder of the user's", [&] { test::write_file(output / "precious.txt", "mine"); }, false},
        {"a folder that looks like a layout",
         [&] {
             // Has the names and shape of a layout but no mark, and the names alone must not be
             // enough to have it replaced.
             write_tree(output, {{"configuration.yaml", "names: {}"}, {"train/images/a.png", "mine"}});
         },
         false},
        {"a link to nothing", [&] { fs::create_symlink(place / "nowhere", output); }, false},
        {"an empty folder", [&] { fs::create_directories(output); }, true},
        {"a layout", [&] { layout(output); }, true},
        {"a link to a layout",
         [&] {
             layout(place / "elsewhere");
             // A relative target is resolved from the folder that holds the link, so this leads to
             // `place / "elsewhere"`.
             fs::create_directory_symlink("elsewhere", output);
         },
         true}};
    for (const auto& [what, make, is_replaced] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(place);
        fs::create_directories(place);
        make();
        // For a link, the checks look at whether it is still a link, and skip the tree of `place`.
        // When the output is replaced, the link stays and the folder it leads to gets the new
        // layout, which is why the comparison goes through the canonical path.
        const auto is_link = fs::is_symlink(output);
        const auto before = is_link ? Tree{} : read_tree(place);
        if (!is_replaced) {
            EXPECT_THAT([&] { translate(source, output, "yolo_darknet"); },
                        test::throws<DatasetError>(HasSubstr(output.string())));
            EXPECT_EQ(fs::is_symlink(output), is_link);
            EXPECT_EQ(is_link ? Tree{} : read_tree(place), before);
            continue;
        }
        translate(source, output, "yolo_darknet");
        EXPECT_EQ(fs::is_symlink(output), is_link);
        EXPECT_EQ(without_mark(read_tree(fs::canonical(output))),
                  (Tree{{"configuration.yaml", configuration_of(source)}, {"train/images/a.png", image}}));
    }

    // A translation that fails takes only what it wrote.
    fs::remove_all(place);
    fs::create_directories(output);
    given({{"train/images/a.png", image},
           {"train/labels/a.json", R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1}])"}});
    // The label is good for yolo_darknet but has no keypoints, so yolov8 fails after it has begun.
    // The folder was there before the translation and so stays, empty as it was.
    EXPECT_THROW(translate(source, output, "yolov8"), KeyError);
    EXPECT_TRUE(fs::is_directory(output));
    EXPECT_TRUE(fs::is_empty(output));
}

TEST_F(Translate, AnInterruptedTranslationLeavesNothingBehind) {
    const auto image = blank_image(4, 4);
    const auto label = R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1}])";
    given({{"train/images/a.png", image}, {"train/labels/a.json", label}, {"test/images/b.png", image}});
    const auto target = test::scratch() / "out";
    DatasetTranslator translator({{"input", source}, {"output", target}, {"format", "yolo_darknet"}},
                                 {.from_cli = true});
    // As Ctrl-C does half-way: one split is written, and the next one's images are being copied. The copy runs on a
    // thread of its own, which is held until the loop has taken the interrupt, as a split too large to copy at once
    // would hold it; otherwise the split of one image could be copied before the loop looked.
    const int interrupts = interrupt::descriptor();  // Readable while an interrupt waits for the loop.
    std::vector<std::string> lines;
    const auto previous = log::set_sink([&](const log::Line& line) {
        lines.emplace_back(line.message);
        if (line.message.starts_with("copying dataset test images")) {
            interrupt::request();
            // A `poll` with no timeout returns 0 once the descriptor is no longer readable, which
            // is when the loop has taken the request. Going on sooner could let the copy end
            // first, and the interrupt would be met at some later step.
            EXPECT_TRUE(test::eventually([&] {
                pollfd waiting{.fd = interrupts, .events = POLLIN};
                return ::poll(&waiting, 1, 0) == 0;
            }));
        }
    });
    // Declared after `lines`, so it runs first on the way out: the sink that refers to `lines` is
    // taken off before `lines` is destroyed, also when a check throws.
    const ScopeExit restore([&] { log::set_sink(previous); });
    EXPECT_THROW(run(translator), KeyboardInterrupt);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(lines.back(), "the translation was interrupted, and left no part of a layout in " + target.string());
}

TEST_F(Translate, ASignalStopsTheCopyOfASplitBetweenTwoFiles) {
    Tree large;
    // Enough files for the copy to be still at work when the signal arrives after its log line.
    // The check that the next step's line is absent then proves that the copy was cut short and
    // not merely followed by a stop.
    for (int i = 0; i < 5000; ++i) {
        large[fmt::format("train/images/{}.png", i)] = "x";
    }
    given(large);
    const auto target = test::scratch() / "out";
    // A program ended by a signal is reported as 128 plus its number: SIGINT is 2 and gives 130,
    // SIGTERM is 15 and gives 143.
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(status);
        test::Child translation({test::program("orvex"), "dataset", "translate", "--input", source, "--output", target,
                                 "--format", "yolo_darknet"});
        ASSERT_TRUE(
            test::eventually([&] { return translation.err().find("copying dataset train") != std::string::npos; }));
        translation.signal(signal);
        const auto end = translation.wait();
        EXPECT_EQ(end.status, status) << end.err;
        EXPECT_THAT(end.err,
                    HasSubstr("the translation was interrupted, and left no part of a layout in " + target.string()));
        EXPECT_THAT(end.err, testing::Not(HasSubstr("translating dataset train labels"))) << "the copy ran to its end";
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(Translate, AFailureForWantOfDescriptorsSaysSoAndLeavesWhatTheNextOneReplaces) {
    if (std::string_view(ORVEX_SANITIZERS).find("undefined") != std::string_view::npos) {
        // Its check of an object's type asks through a pipe of its own whether the memory can be read.
        GTEST_SKIP() << "the undefined-behaviour sanitizer needs descriptors to check types";
    }
    const auto image = blank_image(8, 8);
    // Carries a class and a text, so the same dataset suits both formats.
    const auto label = R"([{"class_id": 9, "x": 1, "y": 1, "width": 2, "height": 2, "text": "hi"}])";
    Tree dataset;
    for (const auto* split : {"train", "test", "valid"}) {
        for (int i = 0; i < 50; ++i) {
            dataset[fmt::format("{}/images/t{}.png", split, i)] = image;
            dataset[fmt::format("{}/labels/t{}.json", split, i)] = label;
        }
    }
    given(dataset);
    const auto target = test::scratch() / "out";
    for (const std::string format : {"yolo_darknet", "paddleocr"}) {
        if (format == "paddleocr" && std::string_view(ORVEX_SANITIZERS).find("thread") != std::string_view::npos) {
            // The program reads images through OpenCV into GDAL, which takes two locks of its own in either order.
            std::cout << "skipped paddleocr: the thread sanitizer reports the order of GDAL's locks in the program\n";
            continue;
        }
        // Made in this process, where no limit is lowered, before the loop starts running short.
        const auto expected = reference(format);
        // Where the limit leaves the translation short depends on how many threads it has; some of these do.
        for (int limit = 11; limit <= 20; ++limit) {
            SCOPED_TRACE(fmt::format("{} with {} descriptors", format, limit));
            fs::remove_all(target);
            // Lowers the soft limit in the shell alone, then `exec` turns that shell into the
            // program, so the test process keeps its own. The `sh` after the command fills `$0`,
            // and the rest becomes `"$@"`, which keeps paths with spaces whole. At 11 the numbers
            // 0 to 10 are usable, and three of them are the standard streams.
            const auto command = fmt::format("ulimit -Sn {} && exec \"$@\"", limit);
            const auto short_of_files =
                test::run({"sh", "-c", command, "sh", test::program("orvex"), "dataset", "translate", "--input", source,
                           "--output", target, "--format", format});
            // At some limits the translation may succeed, which is fine. If it fails, it must give
            // the real reason and the remedy, and not call an image undecodable because it could
            // not be opened.
            if (short_of_files.status != 0) {
                EXPECT_EQ(short_of_files.status, 1);
                EXPECT_THAT(short_of_files.err,
                            AllOf(HasSubstr("Too many open files"), HasSubstr("raise the limit with ulimit -n"),
                                  testing::Not(HasSubstr("decode"))));
            }
            // Runs without the limit over whatever the failed one left: it must neither refuse
            // those remains nor let them into the result.
            const auto after = test::run({test::program("orvex"), "dataset", "translate", "--input", source, "--output",
                                          target, "--format", format});
            EXPECT_EQ(after.status, 0) << after.err;
            EXPECT_EQ(without_mark(read_tree(target)), expected);
        }
    }
}

TEST_F(Translate, InASessionAnUnknownFormatSucceedsAndAnEarlyCancelDoesNothing) {
    given({});
    const auto stale = test::write_file(format_folder("coco") / "stale", "");
    auto cancelled = session_translator("coco");
    loop::run_until_complete([&]() -> Task<> {
        // The cancel comes after `translate` but before any `wait`, so the work has not begun: the
        // stale folder stays, and `wait` throws `Cancelled`.
        co_await cancelled.translate();
        co_await cancelled.cancel();
    }());
    EXPECT_THROW(loop::run_until_complete(cancelled.wait()), Cancelled);
    EXPECT_TRUE(cancelled.translating());
    EXPECT_TRUE(fs::exists(stale));

    auto translator = session_translator("coco");
    run(translator);
    EXPECT_FALSE(translator.translating());
    EXPECT_FALSE(fs::exists(format_folder("coco")));
    // Two translators were started but one pair of statuses was recorded, so the cancelled one
    // told nothing. The second, with a format that no layout exists for, removes the stale folder,
    // writes nothing in its place and still reports success.
    EXPECT_THAT(statuses, ElementsAre("TRANSLATING_DATASET to desk", "DATASET_TRANSLATED to desk"));
}

TEST_F(Translate, AFullDiskIsAnErrorThatCostsNoSourceData) {
    given({{"train/images/a.png", encoded(noise(200, 200))},
           {"train/labels/a.json", R"([{"class_id": 9, "x": 0, "y": 0, "width": 200, "height": 200, "text": "a"}])"}});
    const auto before = read_tree(source);
    for (const auto* format : {"yolo_darknet", "paddleocr"}) {
        auto translator = session_translator(format);
        {
            // Holds just for this block. It ends before the second translation, which has to
            // succeed over what the failed one left.
            const FullDisk full;
            EXPECT_THROW(run(translator), std::exception);
        }
        EXPECT_THAT(describe(translator.error()), AllOf(HasSubstr(format_folder(format)), EndsWith("File too large")));
        translate(format);
    }
    EXPECT_EQ(read_tree(source), before);
}

TEST_F(Translate, OnAFullDiskFailsAtOnceAndLeavesNoPartOfTheLayout) {
    if (const auto reason = cannot_mount()) {
        GTEST_SKIP() << *reason;
    }
    Tree tree;
    for (const auto* name : {"a", "b", "c", "d"}) {
        // Four noise images of about 120,000 bytes make 480,000, well over the 256,000 of the
        // disk, so space runs out part of the way through. In paddleocr each box covers its whole
        // image, and the crops are as large as the images.
        tree[fmt::format("train/images/{}.png", name)] = encoded(noise(200, 200));
        tree[fmt::format("train/labels/{}.json", name)] =
            R"([{"class_id": 9, "x": 0, "y": 0, "width": 200, "height": 200, "text": "a"}])";
    }
    given(tree);
    const auto before = read_tree(source);
    for (const auto* format : {"yolo_darknet", "paddleocr"}) {
        SCOPED_TRACE(format);
        const auto disk = test::scratch() / "small disk" / format;
        const auto target = disk / "pets";
        const auto full = on_small_disk(disk, 256'000,
                                        {test::program("orvex"), "dataset", "translate", "--input", source, "--output",
                                         target, "--format", format});
        EXPECT_EQ(full.status, 1) << full.err;
        EXPECT_THAT(full.err, HasSubstr("there is no space left for the dataset in " + target.string() +
                                        ": No space left on device\n"));
        EXPECT_FALSE(fs::exists(target));
        // The same target takes the layout once the small disk is no longer in force, so the
        // failure left nothing that a later translation would refuse.
        translate(source, target, format);
        EXPECT_TRUE(fs::exists(target / "configuration.yaml") || fs::exists(target / "dictionary.txt"));
    }
    EXPECT_EQ(read_tree(source), before);
}

TEST_F(Translate, IntoAFolderThatMayNotBeWrittenNamesItAndChangesNothing) {
    given({{"train/images/a.png", blank_image(4, 4)},
           {"train/labels/a.json", R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1, "text": "a"}])"}});
    const auto folder = test::scratch() / "fixed";
    const auto command = [&](const std::string& format) {
        return test::bound_by_modes({test::program("orvex"), "dataset", "translate", "--input", source, "--output",
                                     folder, "--format", format});
    };
    // Entries can be listed and entered but not made or removed, since that needs the write bit of
    // the folder itself.
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        std::string_view what;
        std::string earlier_format;
        std::string format;
    };
    const std::vector<Case> cases{{"an empty folder", "", "yolo_darknet"},
                                  {"a layout", "yolo_darknet", "yolo_darknet"},
                                  {"a layout of another format", "yolo_darknet", "paddleocr"}};
    for (const auto& [what, earlier_format, format] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (!earlier_format.empty()) {
            translate(source, folder, earlier_format);
        }
        const auto before = read_tree(folder);
        fs::permissions(folder, read_only);
        // The modes are put back right after the run, before the checks. The one line of the error
        // must name the user's folder, not a temporary entry whose name starts with `.orvex-`, and
        // what was there must be untouched.
        const auto refused = test::run(command(format));
        fs::permissions(folder, fs::perms::owner_all);
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err, EndsWith("[!] " + folder.string() + ": Permission denied\n"));
        EXPECT_THAT(refused.err, AllOf(testing::Not(HasSubstr(".orvex-")), testing::Not(HasSubstr("couldn't remove"))));
        EXPECT_EQ(read_tree(folder), before);
    }

    // What the translation could not remove of the earlier layout is told once, and the next translation replaces it.
    fs::permissions(folder / "train/images", read_only);
    const auto stuck = test::run(command("yolo_darknet"));
    fs::permissions(folder / "train/images", fs::perms::owner_all);
    EXPECT_EQ(stuck.status, 1);
    EXPECT_THAT(stuck.err, HasSubstr("couldn't remove " + (folder / "train").string()));
    // The text ends in a line feed, after which `split` gives an empty last piece; one less is the
    // number of lines.
    EXPECT_EQ(text::split(stuck.err, '\n').size() - 1, 1) << "more than the failure was told: " << stuck.err;
    EXPECT_THAT(stuck.err, testing::Not(HasSubstr(".orvex-")));
    translate(source, folder, "yolo_darknet");
    EXPECT_EQ(without_mark(read_tree(folder)), reference("yolo_darknet"));
}

TEST_F(Translate, FromTheCommandLine) {
    given({});
    const auto target = test::scratch() / "out";
    const auto command = [&](const fs::path& input, const std::string& format) {
        return test::run(
            {test::program("orvex"), "dataset", "translate", "--input", input, "--output", target, "--format", format});
    };
    const auto done = command(source, "yolo_darknet");
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "") << "what sets the progress bars apart goes to a terminal only";
    // An unknown format is a mistake in the arguments and gives 2, while a translation that fails
    // gives 1. In a session the same format counts as success.
    EXPECT_EQ(command(source, "coco").status, 2);
    const auto failed = command(source / "missing", "yolov8");
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr("no dataset folder"));
    // With no images in the dataset the layout is just its configuration. It is still there after
    // the command that failed on a missing input, so the input is checked before the earlier
    // layout is touched.
    EXPECT_EQ(without_mark(read_tree(target)), (Tree{{"configuration.yaml", configuration_of(source)}}));

    given({{"train/images/a.png", blank_image(4, 4)},
           {"train/labels/a.json", R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1}])"}});
    const auto without_keypoints = command(source, "yolov8");
    EXPECT_EQ(without_keypoints.status, 1);
    EXPECT_THAT(without_keypoints.err, HasSubstr("keypoints"));
    // Here the failure comes after the earlier layout has been taken away, and the folder was
    // itself made by a translation, so nothing of it remains.
    EXPECT_FALSE(fs::exists(target));
}

// The mark tells which places and files are a translation's own. Those are replaced, other files
// beside them are kept, and anything foreign in a place that the new layout needs leads to a
// refusal that changes nothing.
TEST_F(Translate, ReplacesALayoutOnlyAsFarAsTranslationsWroteIt) {
    const auto image = blank_image(4, 4);
    // The mark lists files one to a line, so the name with a line feed and a backslash shows
    // whether such names survive being written there and read back. If not, the image would look
    // like a stranger on the second translation.
    const Tree dataset{
        {"train/images/a.png", image},
        {"train/labels/a.json", R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1, "text": "a"}])"},
        {"valid/images/b.png", image},
        {"valid/images/line\nfeed\\.png", image}};
    const Tree trained{{"runs/detect/train/weights/best.pt", "w"}, {"mynotes.txt", "notes"}};
    // The caches lie among the layout's own files and are made from them, so they may go with it:
    // `labels.cache` beside the labels, `a.npy` beside `a.png`. The runs and the notes must stay.
    Tree trainers_caches = trained;
    trainers_caches.insert({{"train/labels.cache", "cache"}, {"train/images/a.npy", "pixels"}});
    struct Case {
        std::string_view what;
        bool in_session;
        std::string earlier_format;
        std::string format;
        Tree added;
        /// Of what was added, what stays beside the layout; nothing when the translation is refused.
        Tree kept;
        /// What a refusal names, relative to the folder.
        std::string refused_for;
    };
    // An added `.orvex-layout` overwrites the mark just written. With the format alone, or with a
    // list that breaks off before its closing dot, it cannot tell which files are the layout's, so
    // those in the layout's places count as such. An image added beside a complete mark is not
    // listed and so is refused.
    const std::vector<Case> cases{
        {"a trainer's runs and caches, and notes", false, "yolo_darknet", "yolo_darknet", trainers_caches, trained},
        {"the same in a session", true, "yolo_darknet", "yolo_darknet", trainers_caches, trained},
        {"a layout of another format", false, "paddleocr", "yolo_darknet", trained, trained},
        {"the other way round", false, "yolo_darknet", "paddleocr", trained, trained},
        {"a layout of the earlier form, or one that a killed translation left",
         false,
         "yolo_darknet",
         "paddleocr",
         {{".orvex-layout", "yolo_darknet\n"}, {"test/labels/gone.txt", ""}},
         {}},
        {"a mark cut short",
         false,
         "yolo_darknet",
         "yolo_darknet",
         {{".orvex-layout", "yolo_darknet\nplaces: configuration.yaml test train valid\nfiles:\ntest/labels/gone.txt"},
          {"test/labels/gone.txt", ""}},
         {}},
        {"an image added to the layout",
         false,
         "yolo_darknet",
         "yolo_darknet",
         {{"train/images/c.png", image}},
         {},
         "train/images/c.png"},
        {"the same in a session", true, "paddleocr", "paddleocr", {{"eval/mine/c.png", image}}, {}, "eval/mine/c.png"},
        {"a folder of the user's where the layout goes",
         false,
         "yolo_darknet",
         "paddleocr",
         {{"eval/c.png", image}},
         {},
         "eval"}};
    for (const auto& [what, in_session, earlier_format, format, added, kept, refused_for] : cases) {
        SCOPED_TRACE(what);
        given(dataset);
        const auto folder = in_session ? format_folder(format) : test::scratch() / "lay";
        fs::remove_all(folder);
        const auto translate_to = [&, in_session = in_session](const std::string& layout_format) {
            in_session ? translate(layout_format) : translate(source, folder, layout_format);
        };
        const auto expected = [&, &kept = kept, in_session = in_session](const std::string& layout_format) {
            // The reference names the source path in its configuration, while a session names the
            // dataset, so that one file is exchanged. The insert below does not overwrite, so a
            // kept file could never hide a wrong one of the layout.
            auto layout = reference(layout_format);
            if (in_session && layout.contains("configuration.yaml")) {
                layout["configuration.yaml"] = configuration_of("pets");
            }
            layout.insert(kept.begin(), kept.end());
            return layout;
        };
        translate_to(earlier_format);
        write_tree(folder, added);
        const auto before = read_tree(folder);
        if (!refused_for.empty()) {
            EXPECT_THAT([&] { translate_to(format); },
                        test::throws<DatasetError>(HasSubstr((folder / refused_for).string())));
            EXPECT_EQ(read_tree(folder), before);
            continue;
        }
        translate_to(format);
        EXPECT_EQ(without_mark(read_tree(folder)), expected(format));

        // What stays is no part of the layout, so a failure leaves it too, and the folder can be written again.
        given({{"train/images/a.png", image}, {"train/labels/a.json", "null"}});
        EXPECT_THROW(translate_to(format), JsonError);
        EXPECT_EQ(fs::exists(folder) ? without_mark(read_tree(folder)) : Tree{}, kept);
        given(dataset);
        translate_to(format);
        EXPECT_EQ(without_mark(read_tree(folder)), expected(format));
    }
}

TEST_F(Translate, TakesNoLinkForItsMarkAndNeverWritesThroughOne) {
    given({{"train/images/a.png", blank_image(4, 4)}});
    const auto mine = test::scratch() / "mine.txt";
    struct Case {
        std::string_view what;
        bool in_session;
        /// Makes the folder, with no mark in it.
        std::function<void(const fs::path&)> make;
    };
    // The files are a real layout's, so the link in the mark's place is the sole reason to refuse
    // it.
    const auto unmarked_layout = [&](const fs::path& folder) {
        translate(source, folder, "yolo_darknet");
        fs::remove(folder / ".orvex-layout");
    };
    const std::vector<Case> cases{{"a layout whose mark was replaced by a link", false, unmarked_layout},
                                  {"the same in a session", true, unmarked_layout},
                                  {"a new folder that holds only the link", false,
                                   [](const fs::path& folder) { fs::create_directories(folder); }}};
    for (const auto& [what, in_session, make] : cases) {
        SCOPED_TRACE(what);
        const auto folder = in_session ? format_folder("yolo_darknet") : test::scratch() / "lay";
        fs::remove_all(folder);
        make(folder);
        // Written anew in each round. Writing a mark through the link would replace these words,
        // so their staying the same shows that the link was not followed.
        test::write_file(mine, "mine\n");
        fs::create_symlink(mine, folder / ".orvex-layout");
        const auto before = read_tree(folder);
        const auto complaint = (folder / ".orvex-layout").string() + " is in its way, and no translation wrote it";
        if (in_session) {
            EXPECT_THAT([&] { translate("yolo_darknet"); }, test::throws<DatasetError>(HasSubstr(complaint)));
        } else {
            const auto refused = test::run({test::program("orvex"), "dataset", "translate", "--input", source,
                                            "--output", folder, "--format", "yolo_darknet"});
            EXPECT_EQ(refused.status, 1);
            EXPECT_THAT(refused.err, HasSubstr(complaint));
        }
        EXPECT_EQ(files::read(mine), "mine\n");
        EXPECT_TRUE(fs::is_symlink(folder / ".orvex-layout"));
        EXPECT_EQ(read_tree(folder), before);
    }
}

TEST_F(Translate, InASessionALinkWhereALayoutGoesGivesWayToAFolderAndLeadsNowhere) {
    given({{"train/images/a.png", blank_image(4, 4)}, {"train/labels/a.json", "[]"}});
    auto expected = reference("yolo_darknet");
    expected.erase("configuration.yaml");  // Which names the dataset otherwise.
    const auto outside = test::scratch() / "outside";
    // Uses names that a layout writes too, `configuration.yaml` and a file in `train/images`, so
    // that following the link would overwrite or remove them.
    const Tree kept{{"train/images/mine.jpg", "mine"}, {"configuration.yaml", "names: [mine]"}, {"mystuff", "mine"}};
    for (const auto* format : {"yolo_darknet", "other"}) {
        SCOPED_TRACE(format);
        fs::remove_all(outside);
        write_tree(outside, kept);
        fs::remove_all(format_folder(format));
        fs::create_directory_symlink(outside, format_folder(format));
        translate(format);
        EXPECT_EQ(read_tree(outside), kept);
        EXPECT_FALSE(fs::is_symlink(format_folder(format)));
        // `format` is a `const char*`; comparing with a `string_view` compares the characters
        // instead of the pointers.
        if (format == std::string_view("yolo_darknet")) {
            auto layout = without_mark(read_tree(format_folder(format)));
            EXPECT_EQ(layout.erase("configuration.yaml"), 1);
            EXPECT_EQ(layout, expected);
        } else {
            // `fs::exists` on the path alone follows links and would take a link to nothing for
            // absent. `symlink_status` looks at the entry itself, so even a dangling link would be
            // noticed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(format_folder(format))));
        }
    }
}

// A mark is read back from a folder that the user can edit, and its lists decide what is deleted.
// A list with one bad name makes the whole folder count as foreign, so nothing is removed, not
// even the entries that would be allowed.
TEST_F(Translate, RefusesAMarkThatNamesAnythingOutsideItsLayout) {
    given({{"train/images/a.png", blank_image(4, 4)}});
    const auto beside = test::scratch() / "v";
    const auto kept = beside / "keep.txt";
    struct Case {
        std::string_view what;
        std::string mark;
    };
    // A place has to be a top-level name that a layout writes, so `train` is allowed but
    // `train/images`, `.` and `notes` are not. The last two lists end in their closing dot, so
    // they are refused for the file they name and not for being cut short.
    const std::vector<Case> cases{
        {"a place beside the folder", "yolo_darknet\nplaces: ../v\n"},
        {"an absolute place", fmt::format("yolo_darknet\nplaces: {}\n", beside.string())},
        {"an absolute place among the layout's", fmt::format("yolo_darknet\nplaces: train {}\n", kept.string())},
        {"the folder itself", "yolo_darknet\nplaces: . train\n"},
        {"a place below a layout's", "yolo_darknet\nplaces: train/images\n"},
        {"a name that no layout writes", "yolo_darknet\nplaces: notes\n"},
        {"a listed file that leaves the folder", "yolo_darknet\nplaces: train\nfiles:\ntrain/../../v/keep.txt\n.\n"},
        {"a listed file outside the places", "yolo_darknet\nplaces: train\nfiles:\neval/a.png\n.\n"}};
    for (const bool in_session : {false, true}) {
        for (const auto& [what, mark] : cases) {
            SCOPED_TRACE(fmt::format("{}{}", what, in_session ? ", in a session" : ""));
            const auto folder = in_session ? format_folder("yolo_darknet") : test::scratch() / "out/N";
            fs::remove_all(folder);
            test::write_file(kept, "keep\n");
            write_tree(folder, {{".orvex-layout", mark}, {"train/images/mine.png", "mine"}});
            const auto before = read_tree(folder);
            const auto complaint = "won't replace " + folder.string() + ": it holds files that no translation wrote";
            EXPECT_THAT([&] { in_session ? translate("yolo_darknet") : translate(source, folder, "yolo_darknet"); },
                        test::throws<DatasetError>(HasSubstr(complaint)));
            EXPECT_EQ(files::read(kept), "keep\n");
            EXPECT_EQ(read_tree(folder), before);
        }
    }
}

TEST_F(Translate, TwoTranslationsIntoOneFolderTakeTurns) {
    const auto image = blank_image(4, 4);
    const auto label = R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1}])";
    given({{"train/images/small.png", image}});
    const auto small = source;
    // Called at once, while `source` is still the small dataset, because `reference` reads it and
    // the loop below points it elsewhere. The notes are expected to outlast both translations.
    const auto expected = [&] {
        auto layout = reference("yolo_darknet");
        layout["mynotes.txt"] = "notes";
        return layout;
    }();
    const auto output = test::scratch() / "cc";
    const auto translation = [&](const fs::path& input) {
        return std::vector<std::string>{
            test::program("orvex"), "dataset", "translate", "--input", input, "--output", output, "--format",
            "yolo_darknet"};
    };
    for (const bool first_fails : {false, true}) {
        SCOPED_TRACE(first_fails ? "the first fails" : "both succeed");
        source = test::scratch() / "big";
        Tree big;
        for (int i = 0; i < 1000; ++i) {
            big[fmt::format("train/images/{}.png", i)] = image;
            big[fmt::format("train/labels/{}.json", i)] = label;
        }
        if (first_fails) {
            // The valid split comes last, so the first translation fails after it has replaced the
            // earlier layout and copied the thousand images of train.
            big["valid/images/bad.png"] = image;
            big["valid/labels/bad.json"] = R"([{"class_id": 5, "x": 0, "y": 0, "width": 1, "height": 1}])";
        }
        given(big);
        fs::remove_all(output);
        translate(small, output, "yolo_darknet");
        test::write_file(output / "mynotes.txt", "notes");

        // The first is held half-way, the scheduler's way, while the second starts.
        test::Child first(translation(source));
        ASSERT_TRUE(test::eventually([&] { return first.err().find("copying dataset train") != std::string::npos; }));
        // A stopped process keeps its locks, so the folder stays taken until SIGCONT. The
        // configuration's absence then shows that the first has cleared the small layout and not
        // yet completed its own.
        first.signal(SIGSTOP);
        ASSERT_FALSE(fs::exists(output / "configuration.yaml")) << "the first was not held half-way";
        test::Child second(translation(small));
        // Success and failure end the wait as well as the expected line does, so a second
        // translation that did not queue is caught by the checks below instead of running into the
        // timeout.
        ASSERT_TRUE(test::eventually([&] {
            const auto said = second.err();
            return said.find("waiting for another translation into " + output.string()) != std::string::npos ||
                   said.find("successfully") != std::string::npos || said.find("[!]") != std::string::npos;
        }));
        first.signal(SIGCONT);

        const auto first_end = first.wait();
        const auto second_end = second.wait();
        EXPECT_EQ(first_end.status, first_fails ? 1 : 0) << first_end.err;
        if (first_fails) {
            EXPECT_THAT(first_end.err, HasSubstr("bad.json: the class 5"));
        }
        EXPECT_EQ(second_end.status, 0) << second_end.err;
        EXPECT_THAT(second_end.err, HasSubstr("waiting for another translation into " + output.string() + " to end"));
        // The second took its turn last, so the result is the small layout, whether the first left
        // a complete one or cleared up after its failure.
        EXPECT_EQ(without_mark(read_tree(output)), expected);
    }
}

// Each translation reads one folder and writes the other, the reverse of its counterpart. If each
// took the folder it reads and then waited for the one it writes, neither could go on; both have
// to come to an end.
TEST_F(Translate, TwoTranslationsThatEachReadWhatTheOtherWritesBothEnd) {
    given({{"train/images/a.png", blank_image(4, 4)}});
    // A layout of every file needs no manifest, which would make each a pulled dataset that no layout goes into.
    fs::remove(source / "manifest.json");
    const auto pets = source;
    // Lies in the place that a pull would use for another dataset, so both folders are of the same
    // kind and either can come first.
    const auto many = test::scratch() / "system/computer-vision/object-detection/datasets/many/formats/orvex";
    fs::remove_all(many);
    fs::create_directories(many.parent_path());
    fs::copy(pets, many, fs::copy_options::recursive);
    const auto translation = [](const fs::path& input, const fs::path& output) -> std::vector<std::string> {
        return {test::program("orvex"),
                "dataset",
                "translate",
                "--input",
                input,
                "--output",
                output,
                "--format",
                "paddleocr"};
    };
    const auto before = std::pair{read_tree(pets), read_tree(many)};
    for (const auto& [from, to] : {std::pair{pets, many}, {many, pets}}) {
        SCOPED_TRACE("first from " + from.string());
        // A reader of `to` holds the first back until the second has come to wait as well.
        files::File reader(to, O_RDONLY | O_DIRECTORY);
        // A shared lock on the folder that the first wants to write counts as a reader. It keeps
        // the first waiting, after it has taken what it reads, long enough for the second to
        // arrive.
        ASSERT_EQ(::flock(reader.descriptor(), LOCK_SH), 0);
        test::Child first(translation(from, to));
        ASSERT_TRUE(test::eventually([&, &to = to] {
            return first.err().find("waiting for the translations that read " + to.string()) != std::string::npos;
        }));
        test::Child second(translation(to, from));
        ASSERT_TRUE(test::eventually([&] {
            const auto said = second.err();
            return said.find("waiting for") != std::string::npos || said.find("[!]") != std::string::npos;
        }));
        ::flock(reader.descriptor(), LOCK_UN);

        // Both end with a refusal and not a success, because each output holds images without a
        // mark. Either way both folders must be as they were.
        for (auto* child : {&first, &second}) {
            const auto end = child->wait();
            EXPECT_EQ(end.status, 1) << end.err;
            EXPECT_THAT(end.err, HasSubstr("it holds files that no translation wrote"));
        }
        EXPECT_EQ(std::pair(read_tree(pets), read_tree(many)), before);
    }
}

TEST_F(Translate, IntoTheFolderItRunsIn) {
    given({{"train/images/a.png", blank_image(4, 4)},
           {"train/labels/a.json", R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1}])"}});
    const auto expected = reference("yolo_darknet");
    const auto e3 = test::scratch() / "e3";
    // The output is the working directory itself in the first round, and a path that ends in a dot
    // in the second. `env -C` changes the folder for the child alone.
    for (const auto& [folder, output] : {std::pair{e3, "."}, {e3.parent_path(), "e3/."}}) {
        SCOPED_TRACE(output);
        fs::remove_all(e3);
        fs::create_directories(e3);
        const auto command = [&, &folder = folder, &output = output](const std::string& format) {
            return test::run({"env", "-C", folder, test::program("orvex"), "dataset", "translate", "--input", source,
                              "--output", output, "--format", format});
        };
        // The first run fills an empty folder, the second replaces the layout that the first left
        // in it.
        for (int time = 0; time < 2; ++time) {
            const auto done = command("yolo_darknet");
            EXPECT_EQ(done.status, 0) << done.err;
            EXPECT_EQ(without_mark(read_tree(e3)), expected);
        }
        const auto failed = command("yolov8");
        EXPECT_EQ(failed.status, 1);
        // The folder cannot be removed by the name `.`, and it was there before the translation,
        // so it is emptied and kept, without a complaint about removing it.
        EXPECT_THAT(failed.err, AllOf(HasSubstr("\"keypoints\" is missing"), testing::Not(HasSubstr("remove"))));
        EXPECT_TRUE(fs::is_directory(e3));
        EXPECT_TRUE(fs::is_empty(e3));
    }
    // A folder made so for a translation that fails goes as any other it made.
    const auto failed = test::run({"env", "-C", test::scratch(), test::program("orvex"), "dataset", "translate",
                                   "--input", source, "--output", "new/.", "--format", "yolov8"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(fs::exists(test::scratch() / "new"));
}

// Adds a platform that serves the dataset, so that pulls and translations can meet on `source`.
// The pulls run in this process unless a test starts `quick_pull`; the translations run as
// children.
class TranslateAPull : public ServedDataset {
protected:
    // Returns null when the pull succeeds. `failure_of` turns an exception into a value, so the
    // captured output is always collected and a later capture can begin. The installer is a
    // temporary that lives until the loop has finished with it.
    static std::exception_ptr pull(InstallerOptions options = {}) {
        testing::internal::CaptureStdout();
        auto failure = loop::run_until_complete(loop::failure_of(start(std::move(options)).wait()));
        testing::internal::GetCapturedStdout();
        return failure;
    }

    std::vector<std::string> translation() const {
        return {test::program("orvex"), "dataset", "translate", "--input", source, "--output", output, "--format",
                "yolo_darknet"};
    }

    fs::path source = format_folder();
    fs::path output = test::scratch() / "out";
};

TEST_F(TranslateAPull, WaitsForAPullAtWorkAndTranslatesOnlyAWholeDataset) {
    const auto image = blank_image(4, 4);
    publish({{"train/images/a.png", image},
             {"train/labels/a.json", R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1}])"},
             {"test/images/b.png", image},
             {"valid/images/c.png", image}});

    // The first pull of the dataset is held at its downloads, which never land.
    platform.inject({.path = "/files/", .times = local_platform::Fault::ALWAYS, .hold = true});
    auto pulling = start();
    ASSERT_TRUE(test::eventually([&] { return !platform.requests("/files/").empty(); }));
    test::Child during(translation());
    ASSERT_TRUE(test::eventually([&] {
        return during.err().find("waiting for the pull into " + source.string() + " to end...") != std::string::npos;
    })) << during.err();
    EXPECT_FALSE(fs::exists(output));
    test::Child interrupted(translation());
    ASSERT_TRUE(test::eventually([&] { return interrupted.err().find("waiting for the pull") != std::string::npos; }));
    // This one is interrupted before its turn has come, so it has nothing to undo, and its message
    // differs from the one of a translation stopped half-way.
    interrupted.signal(SIGINT);
    const auto ended = interrupted.wait();
    EXPECT_EQ(ended.status, 130);
    EXPECT_THAT(ended.err,
                EndsWith("the translation was interrupted while it waited for its turn, and changed nothing\n"));
    // Ending the pull lets the waiting translation have its turn. It must then look at the dataset
    // as the pull left it and refuse it, rather than translate the part that arrived.
    loop::run_until_complete(pulling.cancel());
    EXPECT_THROW(loop::run_until_complete(pulling.wait()), Cancelled);

    const auto expect_refused = [&](const test::Finished& refused, const std::string& why) {
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err, AllOf(HasSubstr("the dataset pets is not wholly pulled: "), HasSubstr(why),
                                       HasSubstr("; `orvex dataset pull pets` finishes the pull")));
        EXPECT_FALSE(fs::exists(output));
    };
    expect_refused(during.wait(), "its last pull did not end");
    // The next, failing before it has its manifest, leaves no record of the earlier one's files; only its manifest
    // tells of them.
    platform.inject({.path = "/manifest/", .times = local_platform::Fault::ALWAYS, .status = 404});
    ASSERT_NE(pull({.max_tries = 1}), nullptr);
    ASSERT_FALSE(fs::exists(source / ".orvex-unsynced"));
    // Four files were published and none arrived, so the message names one and counts 3 more.
    expect_refused(test::run(translation()), "and 3 more files of its manifest are missing");

    platform.clear_faults();
    // The second pull finds nothing to fetch, and must leave the dataset marked as whole all the
    // same.
    for (const auto* pulled : {"whole", "again, unchanged"}) {
        SCOPED_TRACE(pulled);
        ASSERT_EQ(pull(), nullptr);
        const auto translated = test::run(translation());
        EXPECT_EQ(translated.status, 0) << translated.err;
        EXPECT_TRUE(fs::exists(output / "train/labels/a.txt"));
    }
}

TEST_F(TranslateAPull, APullWaitsForTheTranslationsThatReadItsDataset) {
    const auto image = blank_image(4, 4);
    Tree dataset{{"test/images/b.png", image}, {"valid/images/c.png", image}};
    for (int i = 0; i < 1000; ++i) {
        dataset[fmt::format("train/images/{}.png", i)] = image;
        dataset[fmt::format("train/labels/{}.json", i)] =
            R"([{"class_id": 9, "x": 0, "y": 0, "width": 1, "height": 1}])";
    }
    publish(dataset);
    ASSERT_EQ(pull(), nullptr);
    // The second version drops `c.png` and adds `d.png`, so the layout shows which version was
    // read, and a mixture of the two would show as well.
    dataset.erase("valid/images/c.png");
    dataset["valid/images/d.png"] = image;
    publish(dataset);

    // Held half-way, the scheduler's way.
    test::Child reading(translation());
    ASSERT_TRUE(test::eventually([&] { return reading.err().find("copying dataset train") != std::string::npos; }));
    reading.signal(SIGSTOP);
    ASSERT_FALSE(fs::exists(output / "configuration.yaml")) << "the translation was not held half-way";
    // Pulls from a separate process, with its arguments as JSON and 4 as its
    // `parallel_files_count`.
    test::Child pulling({test::program("quick_pull"), json::dump(installation_args()), "4"});
    ASSERT_TRUE(test::eventually([&] {
        return pulling.err().find("waiting for the translations that read " + source.string() + " to end...") !=
               std::string::npos;
    })) << pulling.err();
    // The pull has to remove this image, so its presence shows that nothing is changed while the
    // translation reads. In the end the layout holds the old version in full and the dataset the
    // new one.
    EXPECT_TRUE(fs::exists(source / "valid/images/c.png"));
    reading.signal(SIGCONT);

    const auto translated = reading.wait();
    EXPECT_EQ(translated.status, 0) << translated.err;
    EXPECT_EQ(pulling.wait().status, 0);
    EXPECT_TRUE(fs::exists(output / "valid/images/c.png"));
    EXPECT_FALSE(fs::exists(output / "valid/images/d.png"));
    EXPECT_TRUE(fs::exists(source / "valid/images/d.png"));
}

}  // namespace
}  // namespace orvex::setup
