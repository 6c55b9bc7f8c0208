#pragma once

#include "orvex/ocr/detail/model_files.hpp"
#include "orvex/ocr/detail/pixels.hpp"
#include "orvex/ocr/detail/runtime.hpp"

/// What goes before and after a TrOCR model, each value taken from the model's own files. Loading throws ModelError.
namespace orvex::ocr::detail {

using Tokens = std::vector<std::int64_t>;

inline constexpr int MAX_NEW_TOKENS = 20;

/// Turns tokens back into text, leaving out the special ones.
class Tokenizer {
public:
    explicit Tokenizer(ModelFiles& model);

    std::string decode(const Tokens& tokens) const;

private:
    /// The bytes of each token that has any.
    std::map<std::int64_t, std::string> pieces_;
    /// SentencePiece begins the first word with a space too.
    bool drops_first_space_ = false;
    bool cleans_up_spaces_ = false;
};

struct Preprocessing {
    std::optional<cv::Size> resize;
    Resampling filter = Resampling::bilinear;
    std::optional<cv::Size> crop;
    Normalization normalization;
};

Preprocessing read_preprocessing(ModelFiles& model);
TrOCRConfig read_config(ModelFiles& model);

class TrOCRProcessor {
public:
    explicit TrOCRProcessor(ModelFiles& model) : preprocessing_(read_preprocessing(model)), tokenizer_(model) {}

    /// `image` is 8-bit BGR.
    Array pixel_values(const cv::Mat& image) const;

    std::string decode(const Tokens& tokens) const { return tokenizer_.decode(tokens); }

private:
    Preprocessing preprocessing_;
    Tokenizer tokenizer_;
};

std::unique_ptr<EncoderDecoder> load_trocr(ModelFiles& model);

/// Takes the likeliest token each time, up to the end token or the limit. The start and end tokens are left out. On the
/// main thread an interrupt ends it between two layers of the encoder or two steps of the decoder, with
/// KeyboardInterrupt.
Tokens generate(const EncoderDecoder& model, const Array& pixel_values);

}  // namespace orvex::ocr::detail
