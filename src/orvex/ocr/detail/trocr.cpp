/*
 * Runs a TrOCR model from pixels to tokens. load_trocr reads the settings first, then maps the
 * weights file and hands both to the runtime. pixel_values resizes, crops and normalises an image
 * into the array that generate gives to the encoder, and generate then feeds the decoder its own
 * last token until it stops.
 */
#include "orvex/ocr/detail/trocr.hpp"

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <opencv2/imgproc.hpp>
#include <sys/mman.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"

namespace orvex::ocr::detail {
namespace {

/// The file is mapped, so that gigabytes of weights are in memory once and not twice.
std::unique_ptr<EncoderDecoder> load_weights(const TrOCRConfig& config, const std::filesystem::path& path) {
    const files::File file(path, O_RDONLY);
    const auto size = std::filesystem::file_size(path);
    // mmap refuses a length of zero, so this gives the clearer error.
    if (size == 0) {
        throw ModelError("the file is empty");
    }
    void* const mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.descriptor(), 0);
    if (mapping == MAP_FAILED) {
        throw_errno("mmap");
    }
    // The parsed weights point into the mapping, so it must last until the load has returned or
    // thrown.
    const ScopeExit unmap([&] { ::munmap(mapping, size); });
    const std::string_view bytes(static_cast<const char*>(mapping), size);
    return runtime().load(config, path.extension() == ".bin" ? parse_checkpoint(bytes) : parse_safetensors(bytes),
                          interrupt::check);
}

}  // namespace

Array TrOCRProcessor::pixel_values(const cv::Mat& image) const {
    const auto& [resize, filter, crop, normalization] = preprocessing_;
    cv::Mat pixels = resize ? resample(image, *resize, filter) : image;
    if (crop) {
        if (crop->width > pixels.cols || crop->height > pixels.rows) {
            throw ReadError("the image is smaller than the part that the model cuts out of it");
        }
        // The crop is centred: 224 out of 256 starts at 16. It is a view, not a copy.
        pixels = pixels({cv::Point((pixels.cols - crop->width) / 2, (pixels.rows - crop->height) / 2), *crop});
    }
    // `pixels` may still share the caller's data, so the conversion writes elsewhere.
    cv::Mat rgb;
    cv::cvtColor(pixels, rgb, cv::COLOR_BGR2RGB);
    return to_planes(rgb, normalization);
}

std::unique_ptr<EncoderDecoder> load_trocr(ModelFiles& model) {
    const auto config = read_config(model);
    const auto file = model.get({"model.safetensors", "pytorch_model.bin"});
    return loading(file, [&] { return load_weights(config, file); });
}

Tokens generate(const EncoderDecoder& model, const Array& pixel_values) {
    const auto& config = model.config().decoder;
    const auto decoding = model.begin(pixel_values, MAX_NEW_TOKENS, interrupt::check);
    Tokens tokens;
    while (tokens.size() < MAX_NEW_TOKENS) {
        interrupt::check();
        const auto logits = decoding->step(tokens.empty() ? config.start_token : tokens.back());
        const auto best = std::ranges::max_element(logits);
        // If every logit is NaN, no comparison succeeds and the first stays the maximum, so
        // testing the maximum is enough.
        if (!std::isfinite(*best)) {
            throw ModelError("the model's output is not a number: its weights are damaged");
        }
        // Tested before the token is stored, which keeps the end token out of the result.
        if (best - logits.begin() == config.end_token) {
            break;
        }
        tokens.push_back(best - logits.begin());
    }
    return tokens;
}

}  // namespace orvex::ocr::detail
