/*
 * Tests the three readers, the read-text program and the parts beneath them. The small reader is
 * held against the tesseract program, and the medium one against the words known to be in
 * generated scenes. The program runs as a child process and is judged by its status, its messages
 * and the files that it leaves, also under resource limits and when a signal interrupts it. The
 * medium and the large models come from folders under build, and the tests that need them are
 * skipped when they can't be had. The last tests cover the network runtime and the folder layout
 * behind OCRAPI.
 */
#include <fmt/ranges.h>

#include "orvex/base/text.hpp"
#include "orvex/data/config.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/ocr/detail/runtime.hpp"
#include "orvex/ocr/detail/trocr.hpp"
#include "orvex/ocr/lines.hpp"
#include "orvex/ocr/ocr_api.hpp"
#include "orvex/vision/crop.hpp"

#include "ocr/fixtures.hpp"
#include "support/child.hpp"

namespace orvex::ocr {
namespace {

namespace fs = std::filesystem;
using test::throws;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

TEST(Load, RefusesUnknownSizesAndMisplacedOptions) {
    // An option counts as given even when it is empty, as the first case below shows.
    const auto only_large =
        throws<OCRNotFound>("model_type and accuracy parameters are only available in the large OCR size");
    const auto no_such_size = throws<OCRNotFound>("the only available OCR sizes are: small, medium and large");
    const test::LogCapture log;
    EXPECT_THAT([] { load("small", {.model_type = ""}); }, only_large);
    EXPECT_THAT([] { load("medium", {.accuracy = "best"}); }, only_large);
    EXPECT_THAT([] { load("Small"); }, no_such_size);
    // An unknown size is reported before the option that wouldn't fit it.
    EXPECT_THAT([] { load("huge", {.model_type = "printed"}); }, no_such_size);

    EXPECT_EQ(std::get<Small>(load()).languages.size(), 126);
    // Nothing comes from the four refusals above: they happen before the first line is logged.
    EXPECT_THAT(log.lines(),
                ElementsAre("info: loading the small OCR model...", "info: small OCR model loaded successfully"));
}

// The reference for the small reader: the text that the program prints for the same pixels, taken
// as one block (`--psm 6`). Each call overwrites region.png, so the calls must not overlap.
std::string tesseract_program(const cv::Mat& image) {
    const auto file = test::scratch() / "region.png";
    cv::imwrite(file, image);
    test::set_variable("OMP_THREAD_LIMIT", "1");
    return test::run({"tesseract", file, "stdout", "-l", "eng", "--psm", "6"}).out;
}

TEST(Small, GivesTheTextOfTheTesseractProgram) {
    Page page({"Invoice 2291, due in May", "quick brown fox", ""});
    const Small reader;
    EXPECT_THAT(reader.read(page.image), HasSubstr("due in May\n"));
    EXPECT_EQ(reader.read(page.image), tesseract_program(page.image));
    const auto grey = cv::imread(page.file, cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(reader.read(grey), tesseract_program(grey));
    // All three colours are black and the letters exist only in the alpha channel: ink of 0
    // becomes an opaque 255, and paper of 255 a transparent 0. A reader that dropped the alpha
    // would see a plain black image.
    const cv::Mat black = cv::Mat::zeros(grey.size(), CV_8U);
    cv::Mat on_glass;
    cv::merge(std::vector<cv::Mat>{black, black, black, ~grey}, on_glass);
    EXPECT_EQ(reader.read(on_glass), tesseract_program(on_glass));

    for (const auto& detection : reader.read(page.image, page.detections)) {
        // The text must be that of the same crop, so read() may not widen or scale the box in any
        // way that changes the result.
        EXPECT_EQ(json::text_at(detection, "text"), tesseract_program(crop(page.image, detection)));
    }
}

TEST(Small, ReadsTheSelectedDetectionsUpToTheFirstFailure) {
    Page page({"first", "second", "third", "fourth"});
    auto& detections = page.detections;
    // The first is selected and loses its old text, the second is of another class and keeps its
    // own. The third has no class, which raises the KeyError, so the fourth is never reached
    // although it would be selected.
    detections[0].update({{"class", "sign"}, {"text", "old"}});
    detections[1].update({{"class", "car"}, {"text", "kept"}});
    detections[3]["class"] = "sign";

    EXPECT_THROW(Small().read(page.image, detections, Classes{{"sign"}}), KeyError);
    EXPECT_EQ(detections[0]["text"], "first\n");
    EXPECT_EQ(detections[1]["text"], "kept");
    EXPECT_FALSE(detections[3].contains("text"));

    // With nothing selected no engine is set up, so the language goes unnoticed.
    detections.erase(2);
    const auto before = detections;
    // The same list comes back, not a copy, hence the comparison of addresses.
    EXPECT_EQ(&Small().read(page.image, "xyz", detections, std::vector<std::string>()), &detections);
    EXPECT_EQ(detections, before);
    // Without a list of classes every detection is selected, so the engine is set up and the
    // language matters.
    EXPECT_THROW(Small().read(page.image, "xyz", detections), ReadError);
}

TEST(Small, RefusesBadImagesAndLanguages) {
    const Small reader;
    // A page without text is no failure: it gives an empty string, unlike an image without pixels.
    const cv::Mat blank(40, 40, CV_8UC4, cv::Scalar::all(255));
    EXPECT_EQ(reader.read(blank), "");
    EXPECT_THAT([&] { reader.read({}); }, throws<ReadError>("the image is empty"));
    EXPECT_THROW(reader.read(cv::Mat::zeros(4, 4, CV_32F)), ReadError);
    EXPECT_THROW(reader.read(cv::Mat::zeros(2, 40'000, CV_8U)), ReadError);
    // In Tesseract's syntax `+` joins languages and `~` excludes one, so some of these name
    // nothing to read with, and the last is a path. The message must quote the whole string, not
    // the part that failed.
    for (const std::string language : {"xyz", "", "+", "~eng", "eng+~eng", "../tessdata/eng"}) {
        EXPECT_THAT([&] { reader.read(blank, language); }, throws<ReadError>(HasSubstr('"' + language + '"')));
    }
}

TEST(Lines, PutsEveryBoxOnceIntoReadingOrder) {
    struct Extent {
        double left, top, bottom;
    };
    // Each list is the expected order. Boxes that share just an edge count as one line: with 10-20
    // on the left and 0-10 on the right the left one comes first, where separate lines would put
    // the higher one first. In the last list a top of 30 and a bottom of 5 mean the extent 5-30.
    const std::vector<std::vector<Extent>> in_reading_order{
        {},
        {{0, 2, 12}, {50, 0, 10}},                             // The right one is higher.
        {{0, 10, 20}, {50, 0, 10}},                            // They only touch.
        {{10, 8, 20}, {50, 0, 10}, {0, 15, 25}},               // The last overlaps a member, but not the line's first.
        {{10, 0, 10}, {20, 30, 5}, {0, 20, 25}, {0, 40, 50}},  // One is upside down, and reaches past another.
    };
    for (const auto& extents : in_reading_order) {
        std::vector<TextBox> boxes;
        boxes.reserve(extents.size());
        for (const auto [left, top, bottom] : extents) {
            boxes.push_back({{{left, top}, {left + 9, top}, {left + 9, bottom}, {left, bottom}}});
        }
        // The boxes go in backwards, so the order can't simply be that of the input.
        EXPECT_EQ(segment_lines({boxes.rbegin(), boxes.rend()}), boxes);
    }
}

class MediumReader : public testing::Test {
protected:
    // A skip here also keeps the body of the test from running, so the tests may take the models
    // for granted.
    void SetUp() override {
        if (!fs::exists(models_ / "ch_PP-OCR_keys_v1.txt")) {
            GTEST_SKIP() << "the models are missing: run scripts/test-models";
        }
        use_models(models_);
    }

    const fs::path models_ = test::source_file("build/models");
};

TEST_F(MediumReader, FindsClearlyMoreWordsInScenesThanTheSmallOne) {
    const test::LogCapture log;
    const Medium medium;
    EXPECT_THAT(log.lines(),
                ElementsAre("info: loading the medium OCR model...", "info: medium OCR model loaded successfully"));

    std::ptrdiff_t words_in_all = 0;
    std::ptrdiff_t found_by_small = 0;
    const auto scenes = run_script("scenes.py", {"scenes", test::scratch()});
    for (const auto& scene : scenes.items()) {
        const auto image = cv::imread(scene.key());
        const auto words = scene.value().get<std::vector<std::string>>();
        // The medium reader must find every word, in order and joined by single spaces. The small
        // one is only counted.
        EXPECT_EQ(medium.read(image), fmt::format("{}", fmt::join(words, " ")));

        const auto small_text = Small().read(image);
        // A word counts wherever its letters occur, even inside another word, which favours the
        // small reader.
        found_by_small +=
            std::ranges::count_if(words, [&](const auto& word) { return small_text.find(word) != std::string::npos; });
        words_in_all += std::ssize(words);
    }
    // The small reader may find half of the words at most: 10 of 20 pass, 11 don't. Multiplying
    // avoids the rounding of a division.
    EXPECT_LE(2 * found_by_small, words_in_all);

    // Sizes that leave next to nothing after scaling, and a blank image, must give no text rather
    // than fail.
    for (const auto& size : {cv::Size(1, 1), cv::Size(3000, 2), cv::Size(100, 100)}) {
        EXPECT_EQ(medium.read(cv::Mat::zeros(size, CV_8U)), "");
    }
    EXPECT_THROW(medium.read({}), ReadError);
}

TEST_F(MediumReader, ExplainsDamagedAndUnsupportedModels) {
    const auto detector = files::read(models_ / "ch_PP-OCRv4_det.onnx");
    // Each row replaces one file of a sound set. The names swapped inside the ONNX file are of
    // equal length, such as `momentum` and `spatials`, because the format stores the length before
    // each string and a different one would make the whole file unreadable.
    const std::array<std::string, 3> cases[] = {
        {"ch_PP-OCRv4_det.onnx", detector.substr(0, detector.size() / 2), "det.onnx: it is not an ONNX model"},
        {"ch_PP-OCRv4_det.onnx", text::replace_all(detector, "Relu", "Selu"), "unsupported operator Selu"},
        {"ch_PP-OCRv4_det.onnx", text::replace_all(detector, "momentum", "spatials"), "unsupported attribute spatials"},
        {"ch_PP-OCRv4_det.onnx", text::replace_all(detector, "floor", "round"),
         "Resize: unsupported attribute nearest_mode"},
        {"ch_PP-OCR_keys_v1.txt", "a\nb\n", "does not fit its dictionary of 2 characters"},
    };
    const Page page({"word"});
    use_models(test::scratch());
    for (const auto& [name, bytes, message] : cases) {
        // Copies the sound files over whatever the row before damaged, so each row has exactly one
        // bad file.
        fs::copy(models_, test::scratch(), fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        test::write_file(name, bytes);
        // The reader is made inside the action because the failure may come while loading as well
        // as while reading.
        EXPECT_THAT(model_error_of([&] { Medium().read(page.image); }), HasSubstr(message));
    }
}

TEST_F(MediumReader, WorksThroughTheProgramAsTheSmallOneDoes) {
    const Page page({"Opening hours", "Closed"});
    const auto detections = test::write_file("detections.json", json::dump(page.detections));
    const auto output = test::scratch() / "output.json";
    // The medium reader's text has no line end, and the program adds one. The small reader's text
    // already ends its lines, and must come out below just as the tesseract program prints it.
    EXPECT_EQ(read_text({"--size", "medium", page.file}), "Opening hours Closed\n");
    EXPECT_EQ(json::parse(read_text({"--size", "medium", "--detections", detections, page.file}))[1]["text"], "Closed");

    EXPECT_EQ(read_text({page.file}), tesseract_program(page.image));
    // With an output file nothing goes to the standard output.
    EXPECT_EQ(read_text({"--language", "eng", "--detections", detections, "--output", output, page.file}), "");
    EXPECT_EQ(json::parse(files::read(output))[1]["text"], "Closed\n");

    const auto program = test::program("read-text");
    // A language that can't be loaded is a failure of the reading, status 1. A language given to a
    // reader that takes none is a mistake in the command, status 2.
    EXPECT_EQ(test::run({program, "--language", "xyz", page.file}).status, 1);
    EXPECT_EQ(test::run({program, "--size", "medium", "--language", "eng", page.file}).status, 2);
    // `ldd` lists the libraries that the program is linked with, so torch must not be among them
    // although the large reader exists.
    EXPECT_THAT(test::run({"ldd", program}).out, AllOf(HasSubstr("tesseract"), Not(HasSubstr("torch"))));
}

TEST(ReadText, SaysWhatItCouldNotReadAndWhy) {
    const Page page({"word"});
    // Written only so that the folder exists.
    test::write_file("folder/inside", "");
    const auto text = test::write_file("notes.txt", "notes").string();
    const auto broken = test::write_file("broken.json", "[{").string();
    const auto missing = (test::scratch() / "missing.json").string();
    const auto folder = (test::scratch() / "folder").string();
    const auto no_list = test::write_file("no-list.json", R"({"x": 0})").string();
    const auto no_y = test::write_file("no-y.json", R"([{"x": 0, "width": 5, "height": 5}])").string();
    const auto empty_box = test::write_file("empty.json", R"([{"x": 0, "y": 0, "width": 0, "height": 0}])").string();
    const auto nowhere = (test::scratch() / "nowhere/text.txt").string();
    // Nothing of the models is at hand, and the hub is not to be asked.
    test::set_variable("ORVEX_OCR_MODELS_FOLDER", std::nullopt);
    test::set_variable("HF_HUB_CACHE", (test::scratch() / "cache").string());
    test::set_variable("HF_HUB_OFFLINE", "1");
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    // Status 1 is for files and models that fail, status 2 for a command that is wrong in itself.
    // Rows with status 2 fail whatever the files hold.
    const Case cases[] = {
        {{"missing.png"}, 1, "the image missing.png doesn't exist"},
        {{folder}, 1, folder + " is a folder, not an image"},
        {{text}, 1, "cannot read the image " + text + ": it is not an image"},
        {{"--detections", missing, page.file}, 1, "--detections " + missing + ": "},
        {{"--detections", folder, page.file}, 1, "--detections " + folder + ": "},
        {{"--detections", broken, page.file}, 1, "--detections " + broken + ": "},
        {{"--detections", no_list, page.file}, 1, "--detections " + no_list + ": the detections are not a list"},
        {{"--detections", no_y, page.file}, 1, "--detections " + no_y + ": \"y\" is missing"},
        {{"--detections", empty_box, page.file}, 1, "--detections " + empty_box + ": the box of 0 x 0"},
        // Found before the model, which can't be had, is looked for.
        {{"--size", "large", "--output", nowhere, page.file}, 1, "--output " + nowhere + ": there is no folder"},
        {{"--output", folder, page.file}, 1, "--output " + folder + ": it is a folder"},
        // The scene-text model has no base accuracy, so it goes without one by default.
        {{"--size", "large", "--model-type", "str", page.file},
         1,
         "microsoft/trocr-base-str: offline mode is on (HF_HUB_OFFLINE)"},
        {{"--size", "huge", page.file}, 2, "--size"},
        {{"--model-type", "printed", page.file}, 2, "--model-type: only the large reader takes it"},
        {{"--size", "medium", "--accuracy", "best", page.file}, 2, "--accuracy: only the large reader takes it"},
        {{"--size", "large", "--model-type", "bogus", page.file}, 2, "--model-type: bogus not in"},
        {{"--size", "large", "--accuracy", "bogus", page.file}, 2, "--accuracy: bogus not in"},
        {{"--size", "large", "--model-type", "str", "--accuracy", "base", page.file}, 2, "str, has no base accuracy"},
        // What an unset variable gives is no file: not even the current folder.
        {{""}, 2, "image: the value is empty"},
        {{"--output", "", page.file}, 2, "--output: the value is empty"},
        {{"--detections", "", page.file}, 2, "--detections: the value is empty"},
        {{"--language", "", page.file}, 2, "--language: the value is empty"},
    };
    // Takes copies, since the program's path is put in front of the words.
    for (auto [words, status, message] : cases) {
        words.insert(words.begin(), test::program("read-text"));
        const auto finished = test::run(words);
        EXPECT_EQ(finished.status, status) << testing::PrintToString(words) << finished.err;
        EXPECT_THAT(finished.err, HasSubstr(message));
    }
    // An output path in a folder that doesn't exist must not bring that folder into being.
    EXPECT_FALSE(fs::exists(test::scratch() / "nowhere"));
}

/// `words` under the limit that prlimit's `option` sets to `value`.
std::vector<std::string> limited(std::string_view option, std::uintmax_t value, std::vector<std::string> words) {
    // prlimit sets the limit on itself and then becomes the command, so it holds from the
    // command's start: `nofile` and 4 give `prlimit --nofile=4 read-text ...`.
    words.insert(words.begin(), {"prlimit", fmt::format("--{}={}", option, value)});
    return words;
}

/// The least limit on memory, within 8 MB, under which `words` end well. Below it they may also hang before they
/// start, as OpenBLAS does in the libraries that they load: hence the time limit.
std::uintmax_t least_memory_for(const std::vector<std::string>& words) {
    // Bisects between a limit taken to fail and one taken to do. The first try is 2080 MB, and the
    // gap of 4032 MB is halved nine times until it is 7.875 MB. The upper end itself is never
    // tried, so if nothing succeeds the result is still 4096 MB.
    constexpr std::uintmax_t MEGABYTE = 1024 * 1024;
    std::uintmax_t too_little = 64 * MEGABYTE;
    std::uintmax_t enough = 4096 * MEGABYTE;
    while (enough - too_little > 8 * MEGABYTE) {
        const auto middle = (too_little + enough) / 2;
        auto bounded = limited("as", middle, words);
        // timeout stands outside prlimit and isn't limited itself. When the time is up it ends
        // with a status other than 0, so a hang counts as too little memory.
        bounded.insert(bounded.begin(), {"timeout", "5"});
        (test::run(bounded).status == 0 ? enough : too_little) = middle;
    }
    return enough;
}

TEST(ReadText, EndsNamingTheLimitOnDescriptorsOrMemoryThatItRanInto) {
    if (!std::string_view(ORVEX_SANITIZERS).empty()) {
        GTEST_SKIP() << "the sanitizers reserve more memory than any limit on it would leave the program";
    }
    // Otherwise OpenBLAS reserves memory for a thread on every core before the program starts.
    test::set_variable("OMP_NUM_THREADS", "1");
    const Page page({"word"});
    const auto program = test::program("read-text");
    // Enough to start, and not to load the reader's model and read as well.
    const auto memory = least_memory_for({program, "--help"}) + 10 * 1024 * 1024;
    // The file exists beforehand, so the checks below show that a failed run neither empties nor
    // replaces it.
    const auto output = test::write_file("notes/text.txt", "MY NOTES\n");
    struct Case {
        std::vector<std::string> words;
        std::string said;
    };
    // Of the 4 descriptors the standard streams take three, which leaves one for everything that
    // the program opens. The memory in the message is in whole megabytes, rounded down as in the
    // division here.
    for (const auto& [words, said] : {
             Case{limited("nofile", 4, {program, "--output", output, page.file}),
                  "The process may have 4 open files at once: raise the limit with ulimit -n"},
             Case{
                 limited("as", memory, {program, "--output", output, page.file}),
                 fmt::format("The process ran out of memory, of which it may use {} MB: raise the limit with ulimit -v",
                             memory / (1024 * 1024))},
         }) {
        // Waits for a limited time, since a program short of memory might hang instead of ending.
        test::Child child(words);
        const auto finished = child.wait(Seconds{30});
        EXPECT_EQ(finished.status, 1) << testing::PrintToString(words) << finished.err;
        EXPECT_THAT(finished.err, HasSubstr(said));
        EXPECT_EQ(files::read(output), "MY NOTES\n");
        // No half-written file may stay beside the output either.
        EXPECT_THAT(test::list_files(test::scratch() / "notes"), ElementsAre("text.txt"));
    }
}

/// Each reader, as read-text runs it on a page that takes it seconds.
class InterruptedReader : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const auto& size = GetParam();
        if (size == "medium") {
            const auto models = test::source_file("build/models");
            if (!fs::exists(models / "ch_PP-OCR_keys_v1.txt")) {
                GTEST_SKIP() << "the models are missing: run scripts/test-models";
            }
            use_models(models);
        }
        if (size == "large") {
            // Kept from one run to the next, as a user's cache is, and shared with the tests of published models.
            test::set_variable("HF_HUB_CACHE", test::source_file("build/huggingface"));
            test::set_variable("ORVEX_OCR_MODELS_FOLDER", std::nullopt);
            test::set_variable("HF_HUB_OFFLINE", std::nullopt);
            test::set_variable("OMP_NUM_THREADS", "1");
            // The program shall read, not fetch: what the large reader loads, without the weights' loading.
            try {
                // Loads what is small and only fetches the weights, taking the first of the two
                // names that the hub has. Everything is then in the cache before a test starts to
                // wait for the program.
                detail::ModelFiles files(LARGE_MODEL, LARGE_MODEL);
                const detail::TrOCRProcessor processor(files);
                detail::read_config(files);
                files.get({"model.safetensors", "pytorch_model.bin"});
            } catch (const ModelError& failure) {
                GTEST_SKIP() << "the hub does not give " << LARGE_MODEL << " here: " << describe(failure);
            }
        }
    }

    static constexpr const char* LARGE_MODEL = "microsoft/trocr-base-printed";
};

TEST_P(InterruptedReader, EndsWithTheSignalsStatusAndLeavesTheOutputFileAsItWas) {
    const Page page(std::vector<std::string>(24, "Quick brown foxes jump over lazy dogs"));
    const auto notes = test::write_file("notes/notes.txt", "MY NOTES\n");
    std::vector<std::string> command{test::program("read-text"), "--size", GetParam(), page.file};
    if (GetParam() == "large") {
        // Goes before the last word, which is the image. With `medium` the program reads with
        // LARGE_MODEL, the one that SetUp has fetched.
        command.insert(command.end() - 1, {"--accuracy", "medium"});
    }

    for (const auto& output : {std::vector<std::string>{}, {"--output", notes}}) {
        // The status is 128 plus the signal's number, as shells report it: 2 for SIGINT gives 130,
        // and 15 for SIGTERM gives 143.
        for (const auto& [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}}) {
            auto words = command;
            words.insert(words.end() - 1, output.begin(), output.end());
            test::Child program(words);
            // The signal must arrive during the reading. Sent before this line appears, it would
            // meet the program while it starts or loads.
            ASSERT_TRUE(test::eventually([&] {
                return program.err().find("model loaded successfully") != std::string::npos;
            })) << program.err();
            program.signal(signal);
            const auto finished = program.wait();
            EXPECT_EQ(finished.status, status) << testing::PrintToString(words) << finished.err;
            EXPECT_THAT(finished.err, HasSubstr("the reading was interrupted: nothing was written\n"));
            EXPECT_EQ(finished.out, "");
            EXPECT_EQ(files::read(notes), "MY NOTES\n");
            // Whatever the program may write on its way to the output must be gone as well.
            EXPECT_THAT(test::list_files(notes.parent_path()), ElementsAre("notes.txt"));
        }
    }
}

TEST_P(InterruptedReader, StopsAtItsEnginesNextStep) {
    const Page page(std::vector<std::string>(24, "Quick brown foxes jump over lazy dogs"));
    const auto reader = load(GetParam(), GetParam() == "large" ? LoadOptions{.accuracy = "medium"} : LoadOptions{});
    // Square, for the scene-text detector to have as much to look at as it ever takes.
    cv::Mat image;
    // Adds columns on the right until the width equals the height, repeating the paper at the
    // edge. The page must be higher than it is wide, as its 24 lines make it, for a negative
    // border is an error.
    cv::copyMakeBorder(page.image, image, 0, 0, 0, page.image.rows - page.image.cols, cv::BORDER_REPLICATE);
    const auto read = [&] { std::visit([&](const auto& any) { any.read(image); }, reader); };
    // In time that the processor spends, which a busy machine doesn't stretch as it does real time.
    auto start = std::clock();
    // The first reading runs to its end and gives the measure for the second, so the limit fits
    // the speed of the machine.
    read();
    const auto whole = std::clock() - start;

    // Requested before the reading starts, so the time measured is what the reader takes to reach
    // its first check and give up.
    interrupt::request();
    start = std::clock();
    EXPECT_THROW(read(), KeyboardInterrupt);
    // Tesseract finds the lines before it reads the first word, and can't be stopped while it does.
    const auto most = whole / (GetParam() == "small" ? 4 : 20);
    EXPECT_LT(std::clock() - start, most) << "of " << whole << " ticks for the whole page";
}

INSTANTIATE_TEST_SUITE_P(ReadText, InterruptedReader, testing::Values("small", "medium", "large"),
                         [](const auto& size) { return size.param; });

TEST(ReadText, NamesAnImageThatItMayNotRead) {
    const Page page({"word"});
    fs::permissions(page.file, fs::perms::none);
    // File modes don't hold root back, so the command goes through bound_by_modes for the test to
    // mean the same under any user.
    const auto finished = test::run(test::bound_by_modes({test::program("read-text"), page.file}));
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, HasSubstr("cannot read the image " + page.file + ": Permission denied"));
}

TEST(Network, RefusesToComputeTheImpossible) {
    using detail::Shape;
    // Value 0 is a row of 1 x 100,000 and value 1 the same numbers as a column. Adding or
    // multiplying the two gives 100,000 x 100,000, or 10 billion floats of 4 bytes, which must be
    // refused before it is allocated. The other nodes lack an input, or have a stride of zero,
    // uneven padding or an axis 7 that two dimensions don't have.
    const std::pair<detail::Node, std::string> cases[] = {
        {{"Add", {0}}, "Add: unsupported inputs"},
        {{"Conv", {0, std::nullopt}}, "Conv: unsupported inputs"},
        {{"Conv", {0, 0}, 0, {{"strides", Shape{0, 0}}}}, "Conv: unsupported attribute strides"},
        {{"Conv", {0, 0}, 0, {{"pads", Shape{0, 0, 1, 1}}}}, "Conv: unsupported attribute pads"},
        {{"Add", {0, 1}}, "too large"},
        {{"MatMul", {1, 0}}, "too large"},
        {{"Transpose", {0}, 0, {{"perm", Shape{7, 0}}}}, "out of range"},
    };
    // Turns the input, value 0, into the column, value 1, for the nodes that need both.
    const detail::Node turn{"Transpose", {0}, 1, {{"perm", Shape{1, 0}}}};
    for (auto entry : cases) {
        // Each node writes value 2, the graph's output, so that its result is really asked for.
        entry.first.output = 2;
        const detail::Graph graph{.value_count = 3, .nodes = {turn, entry.first}, .output = 2};
        const detail::Array row{{1, 100'000}, std::vector<float>(100'000)};
        EXPECT_THAT(model_error_of([&] { detail::runtime().load(graph)->run(row); }), HasSubstr(entry.second));
    }
}

// The least that OCRAPI lets one instantiate: these tests ask only for paths, so nothing is ever
// read.
struct Algorithm : OCRAPI {
    using OCRAPI::OCRAPI;
    std::string read(const cv::Mat&) override { return {}; }
};

TEST(OCRAPI, LocatesVersionsWeightsAndDatasets) {
    const auto root = config::get_system_folder_path() / "computer-vision/ocr";
    const auto home = root / "algorithms/my-élan-reader";
    // The name of the folder is in lower case, the accented letter included, with hyphens for the
    // spaces.
    Algorithm algorithm("My Élan Reader");
    EXPECT_EQ(algorithm.get_code_path(), home / "code");
    // A training path is given without its folder having to exist, unlike the weights and datasets
    // below.
    EXPECT_EQ(algorithm.get_training_path("signs"), home / "versions/default/training/signs");

    // The version is taken even though the call throws for want of its folder: the paths below lie
    // under v2 without a second call.
    EXPECT_THAT([&] { algorithm.set_version("v2"); },
                throws<AlgorithmVersionNotFound>("no version named v2 found for my-élan-reader"));
    const auto training = home / "versions/v2/training/signs";
    // The parts of a tag are the training, a folder and a name, with `default` and `best` for
    // those left out. The last part is used twice, for a folder and for what lies in it, so
    // `signs:e:7` ends in e/7/7.
    for (const auto& [tag, path] :
         {std::pair{"signs", "default/best/best"}, {"signs:e", "e/best/best"}, {"signs:e:7", "e/7/7"}}) {
        EXPECT_THROW(algorithm.get_weights_path(tag), WeightsNotFound);
        // Only the folder around the weights is made, and that is enough for the path to be
        // returned.
        fs::create_directories((training / path).parent_path());
        EXPECT_EQ(algorithm.get_weights_path(tag), training / path);
    }
    EXPECT_THAT([&] { algorithm.get_weights_path("a:b:c:d"); },
                throws<BadWeightsTagFormat>("bad weights format a:b:c:d"));

    fs::create_directories(root / "datasets/signs/formats/orvex");
    EXPECT_EQ(algorithm.get_dataset_path("signs"), root / "datasets/signs/formats/orvex");
    // The dataset exists, but not in this format, and the message names the dataset alone.
    EXPECT_THAT([&] { algorithm.get_dataset_path("signs", "paddleocr"); },
                throws<DatasetNotFound>("no folder found for signs dataset"));

    // Each of these names a folder that exists, outside the one that it belongs in.
    EXPECT_THROW(Algorithm("../datasets"), AlgorithmVersionNotFound);
    EXPECT_THROW(algorithm.set_version("/tmp"), AlgorithmVersionNotFound);
    // Unlike a version whose folder is missing, a refused name leaves the current version in
    // place.
    EXPECT_EQ(algorithm.version(), "v2");
    EXPECT_THAT([&] { algorithm.get_weights_path("signs:..:.."); },
                throws<WeightsNotFound>("no weights with tag signs:..:.. found for my-élan-reader"));
    EXPECT_THROW(algorithm.get_dataset_path("../datasets/signs"), DatasetNotFound);
    EXPECT_THROW(algorithm.get_dataset_path("signs", ".."), DatasetNotFound);
    EXPECT_THROW(algorithm.get_training_path(".."), DatasetNotFound);
}

}  // namespace
}  // namespace orvex::ocr
