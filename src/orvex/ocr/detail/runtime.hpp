#pragma once

#include <functional>
#include <memory>

#include "orvex/ocr/detail/graph.hpp"

/// The border to the neural plug-in, the only code that links libtorch. Plain values cross it, and every failure is a
/// ModelError. The plug-in is C++17, and so are this header and those that it includes.
namespace orvex::ocr::detail {

/// Numbers in a shape, row by row.
struct Array {
    Shape shape;
    std::vector<float> values;
};

/// Called on the caller's thread between the steps of a long computation, which it may end by throwing: the exception
/// leaves as it is, and the computation leaves nothing behind.
using Checkpoint = std::function<void()>;

class Network {
public:
    virtual ~Network() = default;

    virtual Array run(const Array& input, const Checkpoint& between_steps = {}) const = 0;
};

enum class Activation { gelu, relu };

/// What the encoder's stack of layers and the decoder's have in common.
struct StackConfig {
    std::int64_t width;
    std::int64_t layers;
    /// Divides the width.
    std::int64_t heads;
    std::int64_t inner_width;
    Activation activation;
};

struct EncoderConfig : StackConfig {
    std::int64_t image_size;
    std::int64_t patch_size;
    double epsilon;
    bool has_distillation_token;
    bool has_qkv_bias;
};

struct DecoderConfig : StackConfig {
    std::int64_t vocabulary_size;
    std::int64_t max_positions;
    /// The width at which it takes the encoder's output. With nothing its own, through a projection if need be.
    std::optional<std::int64_t> cross_attention_width;
    bool scales_embedding;
    bool normalizes_embedding;
    bool has_learned_positions;
    bool ties_output;
    std::int64_t start_token;
    std::int64_t end_token;
    std::int64_t pad_token;
};

struct TrOCRConfig {
    EncoderConfig encoder;
    DecoderConfig decoder;
};

/// The decoding of one image, which remembers the tokens so far. It must not outlive its model.
class Decoding {
public:
    virtual ~Decoding() = default;

    /// Appends `token` and returns the logits of the one after it.
    virtual std::vector<float> step(std::int64_t token) = 0;
};

class EncoderDecoder {
public:
    virtual ~EncoderDecoder() = default;

    virtual const TrOCRConfig& config() const = 0;

    /// Encodes one image, of shape [1, 3, size, size], for a decoding of at most `max_steps`.
    virtual std::unique_ptr<Decoding> begin(const Array& pixel_values, std::int64_t max_steps,
                                            const Checkpoint& between_layers = {}) const = 0;

    /// A move that fails leaves the model whole where it was.
    virtual void move_to(const std::string& device) = 0;
};

class Runtime {
public:
    virtual ~Runtime() = default;

    /// Both copy what they need.
    virtual std::unique_ptr<Network> load(const Graph& graph) const = 0;
    virtual std::unique_ptr<EncoderDecoder> load(const TrOCRConfig& config, const Weights& weights,
                                                 const Checkpoint& between_tensors = {}) const = 0;

    virtual bool has_cuda() const = 0;
    virtual bool has_mps() const = 0;

    /// For the whole process.
    virtual void log_only_critical() const = 0;
};

/// Opens the plug-in on first use; it then stays for the life of the process.
const Runtime& runtime();

/// The plug-in's one entry point.
extern "C" [[gnu::visibility("default")]] const Runtime* orvex_ocr_neural();

}  // namespace orvex::ocr::detail
