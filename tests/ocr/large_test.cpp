/*
 * Compares the large reader with reference implementations and checks how it refuses what it can't
 * use. For TinyModels a Python script writes small models into the scratch folder and prints what
 * it computes for one noise image; the tests then hold logits, tokens and text against that.
 * Damaged copies of the same files must each give their own message. The remaining tests need no
 * model: they cover the options, the tokenizer's decoding, and the resizing, which must equal
 * Pillow's to the last bit.
 */
#include <opencv2/core.hpp>

#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/ocr/detail/trocr.hpp"

#include "ocr/fixtures.hpp"

namespace orvex::ocr {
namespace {

namespace fs = std::filesystem;
using test::throws;
using testing::ElementsAre;
using testing::HasSubstr;

// The seed is fixed, so a size gives the same noise on every run. PNG loses nothing, so the file
// and the returned image hold the same pixels.
cv::Mat write_noise(const fs::path& file, cv::Size size) {
    cv::Mat noise(size, CV_8UC3);
    cv::RNG(1).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::imwrite(file, noise);
    return noise;
}

/// Tiny models with random weights, and what the reference makes of one image with each.
class TinyModels : public testing::Test {
protected:
    void SetUp() override {
        use_models(test::scratch());
        image_ = write_noise(image_file_, {70, 20});
        // The script also writes the models that the tests load from the scratch folder, so it
        // must run before them.
        expected_ = run_script("trocr_reference.py", {test::scratch(), image_file_});
    }

    const std::string image_file_ = test::scratch() / "line.png";
    cv::Mat image_;
    Json expected_;
};

TEST_F(TinyModels, ComputeWhatTheReferenceDoes) {
    // Without this an empty result from the script would pass, as the loop would have nothing to
    // compare.
    ASSERT_EQ(expected_.size(), 4);
    for (const auto& entry : expected_.items()) {
        SCOPED_TRACE(entry.key());
        const auto& expected = entry.value();
        detail::ModelFiles files("", "microsoft/trocr-" + entry.key());
        const detail::TrOCRProcessor processor(files);
        const auto model = detail::load_trocr(files);
        const auto pixels = processor.pixel_values(image_);

        // Feeds the reference's tokens whatever the model itself would choose, so that a
        // difference at one step doesn't change the input of the next.
        const auto forced = expected["forced"].get<detail::Tokens>();
        const auto decoding = model->begin(pixels, std::ssize(forced));
        for (std::size_t i = 0; i < forced.size(); ++i) {
            EXPECT_THAT(decoding->step(forced[i]),
                        testing::Pointwise(testing::FloatNear(1e-4), expected["logits"][i].get<std::vector<float>>()));
        }

        // A move that fails must leave the model usable, since the generation below goes on with
        // it.
        EXPECT_THROW(model->move_to("no such device"), ModelError);
        model->move_to("cpu");
        const auto tokens = detail::generate(*model, pixels);
        EXPECT_EQ(tokens, expected["tokens"].get<detail::Tokens>());
        EXPECT_EQ(processor.decode(tokens), json::text_at(expected, "text"));
    }
}

TEST_F(TinyModels, AreChosenByTypeAndAccuracy) {
    const test::LogCapture log;
    auto reader = std::get<Large>(load("large"));
    EXPECT_THAT(log.lines(),
                ElementsAre("info: loading the large OCR model...", "info: large OCR model loaded successfully"));
    if (!detail::runtime().has_cuda() && !detail::runtime().has_mps()) {
        EXPECT_THAT([&] { reader.to_gpu(); }, throws<GPUNotFound>("no cuda device found on this machine."));
        EXPECT_THAT([&] { reader.to_mps(); }, throws<MPSNotFound>("no mps device found on this machine."));
    }
    EXPECT_EQ(reader.device(), "cpu");
    // The accuracies base, medium and best stand for the published sizes small, base and large. So
    // the defaults read with small-printed, `best` with large-printed, and the scene-text type at
    // `medium` with base-str.
    EXPECT_EQ(reader.read(image_), json::text_at(expected_["small-printed"], "text"));
    EXPECT_THROW(reader.read({}), ReadError);

    EXPECT_EQ(read_text({"--size", "large", "--accuracy", "best", image_file_}),
              json::text_at(expected_["large-printed"], "text") + "\n");
    // The box covers all of the 70 x 20 image, so the text of the detection must be that of the
    // whole image.
    const auto whole = test::write_file("whole.json", R"([{"x": 0, "y": 0, "width": 70, "height": 20}])");
    const auto detections = read_text(
        {"--size", "large", "--model-type", "str", "--accuracy", "medium", "--detections", whole, image_file_});
    EXPECT_EQ(json::parse(detections)[0]["text"], expected_["base-str"]["text"]);
}

TEST_F(TinyModels, AreRefusedWhenDamagedOrHostile) {
    using Damage = std::function<std::string(const std::string&)>;
    const Damage cut = [](const std::string& bytes) { return bytes.substr(0, bytes.size() - 100); };
    // In the binary files the replacement is as long as what it replaces, so lengths and offsets
    // stay right and the loader gets as far as the check under test. `collections\nOrderedDict`
    // and `subprocess\ncheck_output`, for instance, both take 23 bytes.
    const auto change = [](const char* from, const char* to) -> Damage {
        return [=](const std::string& bytes) { return text::replace_all(bytes, from, to); };
    };
    // Each row damages one file and names the message that must result. A shape of [99, 16] needs
    // 1584 values where the file holds 960. A pickle can name any Python function for its reader
    // to call, so a name outside those expected must be refused.
    const struct {
        std::string file;
        Damage damage;
        std::string message;
    } cases[] = {
        {"small-printed/model.safetensors", cut, "the file is cut short"},
        {"small-printed/model.safetensors", change("[60, 16]", "[99, 16]"), "less data than its shape needs"},
        {"small-printed/model.safetensors", change("cls_token", "xls_token"),
         "lacks the tensor encoder.embeddings.cls_token"},
        {"small-printed/sentencepiece.bpe.model", cut, "not a SentencePiece model"},
        {"small-printed/config.json", change("\"vocab_size\": 60", "\"vocab_size\": 61"),
         "the configuration implies [61, 16]"},
        {"small-printed/config.json", change("heads\": 4", "heads\": 0"), "unsupported decoder_attention_heads: 0"},
        {"small-printed/config.json", change("relu", "swish"), "unsupported activation_function: \"swish\""},
        {"small-printed/preprocessor_config.json", change("32", "48"), "takes images of 32 pixels"},
        {"small-handwritten/pytorch_model.bin", cut, "the file is cut short"},
        {"base-str/pytorch_model.bin", cut, "the file is cut short"},
        {"base-str/pytorch_model.bin", change("collections\nOrderedDict", "subprocess\ncheck_output"),
         "names subprocess.check_output"},
    };
    for (const auto& [name, damage, message] : cases) {
        const auto file = test::scratch() / ("microsoft/trocr-" + name);
        const auto sound = files::read(file);
        files::write(file, damage(sound));
        // Takes the type from the name: `small-printed/config.json` gives `printed`. The
        // scene-text type has no base accuracy, so its rows load with `medium`.
        const auto type = fs::path(name.substr(name.find('-') + 1)).parent_path();
        EXPECT_THAT(model_error_of([&] { Large(type, type == "str" ? "medium" : "base").read(image_); }),
                    HasSubstr(message));
        // The rows share one folder, so each must leave the file sound for the next.
        files::write(file, sound);
    }
}

TEST(Large, RefusesUnknownTypesAndAccuracies) {
    const test::LogCapture log;
    // Both values are wrong, and the type is reported first. Case counts: `Printed` is not
    // `printed`.
    EXPECT_THAT([] { Large("Printed", "bad"); },
                throws<OCRNotFound>("the only available large OCR types are: str, printed and handwritten"));
    EXPECT_THAT(log.lines(), ElementsAre("info: loading the large OCR model..."));
    // The default accuracy is one that this type lacks, so the constructor refuses the type alone.
    EXPECT_THAT(
        [] { Large("str"); },
        throws<OCRNotFound>("the only available large OCR accuracies for the str model type are: medium and best"));
    // An empty accuracy counts as given, and doesn't fall back to the default.
    EXPECT_THAT([] { load("large", {.accuracy = ""}); },
                throws<OCRNotFound>("the only available large OCR accuracies are: base, medium and best"));
}

TEST(Large, JoinsBytesAcrossTokensAndCleansUpSpacesOnlyWhenAsked) {
    use_models(test::scratch());
    detail::ModelFiles files("", "");
    test::write_file("vocab.json", R"({"<s>": 0, "Ġit": 4, "Ġ's": 5, "ĠÃ": 6, "Ń": 7, "Ġ.": 8})");
    // `Ġ` stands for a space, and `Ã` and `Ń` for the bytes C3 and AD, which only together make
    // `í`. The special token 0 and the unknown 99 add nothing, and the lone C3 at the end becomes
    // the replacement character.
    EXPECT_EQ(detail::Tokenizer(files).decode({0, 4, 5, 6, 7, 8, 99, 6}), " it 's í . \uFFFD");
    test::write_file("tokenizer_config.json", R"({"clean_up_tokenization_spaces": true})");
    EXPECT_EQ(detail::Tokenizer(files).decode({4, 5, 6, 7, 8}), " it's í.");
}

TEST(Large, ResizesExactlyAsPillowDoes) {
    const auto file = test::scratch() / "noise.png";
    // The first size shrinks in width and grows in height, the second keeps its width, and the
    // third has a single pixel to spread over everything.
    for (const auto& size : {cv::Size(1013, 47), cv::Size(96, 700), cv::Size(1, 1)}) {
        const auto noise = write_noise(file, size);
        test::run_python(R"(
import sys
from PIL import Image
for filter in 2, 3:
    Image.open(sys.argv[1]).resize((96, 80), filter).save(f"{sys.argv[1]}{filter}", "png"))",
                         {file});
        for (const int filter : {2, 3}) {
            const auto ours = detail::resample(noise, {96, 80}, static_cast<detail::Resampling>(filter));
            // The greatest difference over all pixels and channels must be zero. Both images come
            // through imread, or from what it would read, so their channels are in the same order.
            EXPECT_EQ(cv::norm(ours, cv::imread(file.string() + std::to_string(filter)), cv::NORM_INF), 0) << size;
        }
    }
}

}  // namespace
}  // namespace orvex::ocr
