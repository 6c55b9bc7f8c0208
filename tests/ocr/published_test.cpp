#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "orvex/base/text.hpp"
#include "orvex/ocr/detail/trocr.hpp"

#include "ocr/fixtures.hpp"

namespace orvex::ocr {
namespace {

/// transformers on one thread takes a few seconds a token: it computes the whole line anew for each.
constexpr Seconds READING_PATIENCE{1200};

/// The published TrOCR models, read beside transformers on the same lines, where the hub serves them.
class PublishedModel : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (*ORVEX_SANITIZERS) {
            GTEST_SKIP()
                << "a model of a gigabyte is slow to read under a sanitizer, so only the release build does it";
        }
        std::string reason;
        python_ = test::python_with_pypi_packages(reason);
        if (!python_) {
            GTEST_SKIP() << reason;
        }
        // Kept from one run to the next, as a user's cache is: the models are large.
        test::set_variable("HF_HUB_CACHE", test::source_file("build/huggingface"));
        test::set_variable("ORVEX_OCR_MODELS_FOLDER", std::nullopt);
        test::set_variable("HF_HUB_OFFLINE", std::nullopt);
        test::set_variable("OMP_NUM_THREADS", "1");
    }

    std::optional<std::string> python_;
};

/// The message of the failure to get a model from the hub, when it says that the hub doesn't serve the model here.
std::optional<std::string> not_served(const ModelError& failure) {
    const auto message = describe(failure);
    for (const auto* refusal : {"status 401", "status 403", "status 404"}) {
        if (message.find(refusal) != std::string::npos) {
            return message;
        }
    }
    return std::nullopt;
}

TEST_P(PublishedModel, ReadsEveryLineAsTransformersDoes) {
    const auto model_name = "microsoft/trocr-" + GetParam();
    detail::ModelFiles files(model_name, model_name);
    std::unique_ptr<detail::EncoderDecoder> model;
    std::optional<detail::TrOCRProcessor> processor;
    try {
        processor.emplace(files);
        model = detail::load_trocr(files);
        // What transformers needs besides, so that it finds the whole model in the cache that we filled.
        for (const auto* name : {"merges.txt", "special_tokens_map.json", "tokenizer_config.json",
                                 "generation_config.json", "tokenizer.json", "added_tokens.json"}) {
            files.find({name});
        }
    } catch (const ModelError& failure) {
        if (const auto refusal = not_served(failure)) {
            GTEST_SKIP() << "the hub does not serve " << model_name << " here: " << *refusal;
        }
        throw;
    }

    const auto lines = run_script("scenes.py", {"lines", test::scratch()}).get<std::vector<std::string>>();
    std::vector<std::string> command{*python_, "-B", test::source_file("tests/ocr/transformers_reading.py"),
                                     model_name};
    command.insert(command.end(), lines.begin(), lines.end());
    test::set_variable("HF_HUB_OFFLINE", "1");
    test::Child transformers(command);

    std::vector<detail::Tokens> ours;
    for (const auto& line : lines) {
        ours.push_back(detail::generate(*model, processor->pixel_values(cv::imread(line))));
    }
    const auto finished = transformers.wait(READING_PATIENCE);
    ASSERT_EQ(finished.status, 0) << finished.err;
    const auto theirs = json::parse(finished.out);
    ASSERT_EQ(theirs.size(), lines.size());

    int equal = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto text = json::text_at(theirs[i], "text");
        const auto tokens = theirs[i]["tokens"].get<detail::Tokens>();
        EXPECT_EQ(ours[i], tokens) << lines[i] << ": transformers reads \"" << text << '"';
        EXPECT_EQ(processor->decode(ours[i]), text) << lines[i];
        equal += ours[i] == tokens && processor->decode(ours[i]) == text;
    }
    std::cout << fmt::format("{}: {} of {} lines read as transformers reads them\n", model_name, equal, lines.size());
}

INSTANTIATE_TEST_SUITE_P(TrOCR, PublishedModel,
                         testing::Values("small-printed", "small-handwritten", "base-printed", "base-handwritten",
                                         "base-str", "large-printed", "large-handwritten", "large-str"),
                         [](const auto& model) { return text::replace_all(model.param, "-", "_"); });

}  // namespace
}  // namespace orvex::ocr
