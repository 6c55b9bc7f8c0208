/*
 * Holds the TrOCR network: an encoder that turns a picture into one row for each patch, and a
 * decoder that writes text from those rows token by token. Building the model pulls all parameters
 * by name through one source, which reads them from the file at first and from the present tensors
 * on a move to another device. `begin` encodes a picture once and fills the part of the caches
 * that stays the same; each `step` then takes one token and returns a score for every entry of the
 * vocabulary. A decoding refers to the model's decoder, so the model must neither go away nor move
 * while it is in use.
 */
#include <cmath>

#include <ATen/ops/cat.h>
#include <ATen/ops/conv2d.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/layer_norm.h>
#include <ATen/ops/linear.h>

#include "orvex/ocr/neural/neural.hpp"

// Sequences are matrices with one row for each token; there are no batches.
namespace orvex::ocr::neural {
namespace {

constexpr double DECODER_EPSILON = 1e-5;
/// The rows of the decoder's positions begin here, as a legacy of padding.
constexpr std::int64_t FIRST_POSITION = 2;

/// Hands out the parameters below a prefix, each checked against the shape that the configuration implies.
class Parameters {
public:
    using Source = std::function<Tensor(const std::string& name, const Shape& shape)>;

    // The source is held by reference, so this object is for use during construction only. The
    // layers take their tensors from it and don't keep it.
    explicit Parameters(const Source& source, std::string prefix = "") : source_(source), prefix_(std::move(prefix)) {}

    // Parts are joined with dots: "encoder" and then "layernorm" make the prefix
    // "encoder.layernorm.", under which `get` finds "encoder.layernorm.weight".
    Parameters operator/(const std::string& part) const { return Parameters(source_, prefix_ + part + "."); }
    Tensor get(const std::string& name, const Shape& shape) const { return source_(prefix_ + name, shape); }

private:
    const Source& source_;
    std::string prefix_;
};

struct Linear {
    Linear(const Parameters& from, std::int64_t in, std::int64_t out, bool has_bias = true)
        : weight(from.get("weight", {out, in})), bias(has_bias ? from.get("bias", {out}) : Tensor()) {}

    Tensor operator()(const Tensor& x) const {
        // Decoding goes one token at a time, so there the input has a single row. The shortcut
        // works on a vector, and `unsqueeze` makes it a row again.
        if (x.size(0) > 1) {
            return at::linear(x, weight, bias);
        }
        // Several times faster than a product of matrices with one row.
        return (bias.defined() ? bias.addmv(weight, x[0]) : weight.mv(x[0])).unsqueeze(0);
    }

    Tensor weight;
    Tensor bias;
};

struct Norm {
    Norm(const Parameters& from, std::int64_t width, double norm_epsilon)
        : weight(from.get("weight", {width})), bias(from.get("bias", {width})), epsilon(norm_epsilon) {}

    // Each row is normalized by itself, as the weight's shape covers the last axis only.
    Tensor operator()(const Tensor& x) const { return at::layer_norm(x, weight.sizes(), weight, bias, epsilon); }

    Tensor weight;
    Tensor bias;
    double epsilon;
};

struct FeedForward {
    FeedForward(const Parameters& first, const Parameters& second, const StackConfig& config)
        : widen(first, config.width, config.inner_width),
          narrow(second, config.inner_width, config.width),
          activation(config.activation) {}

    Tensor operator()(const Tensor& x) const {
        // ReLU can overwrite its input because `widen` has just made it.
        return narrow(activation == Activation::gelu ? at::gelu(widen(x)) : widen(x).relu_());
    }

    Linear widen;
    Linear narrow;
    Activation activation;
};

/// What is attended to. Both are [heads, tokens, head width].
struct Memory {
    Tensor keys;
    Tensor values;
};

struct Attention {
    // For example, 577 tokens of width 768 with 12 heads become [12, 577, 64]. The width must be a
    // multiple of the number of heads, or `view` throws.
    Tensor split_heads(const Tensor& x) const { return x.view({x.size(0), heads, -1}).transpose(0, 1).contiguous(); }

    Memory memory_of(const Tensor& x) const { return {split_heads(key(x)), split_heads(value(x))}; }

    Tensor operator()(const Tensor& x, const Memory& memory) const {
        // Dividing the queries by the root of the head width gives the same scores as dividing the
        // product, which is often the larger tensor. It can be done in place, as `query` has just
        // made the elements.
        const auto queries = split_heads(query(x)).div_(std::sqrt(memory.keys.size(2)));
        // One row for each query token and one column for each token of the memory. The softmax
        // runs over the memory, so the weights of a query add up to 1.
        const auto weights = queries.bmm(memory.keys.transpose(1, 2)).softmax(-1);
        // Puts the heads side by side again. The result has the shape of `x` however many tokens
        // the memory has.
        return output(weights.bmm(memory.values).transpose(0, 1).reshape(x.sizes()));
    }

    Linear query;
    Linear key;
    Linear value;
    Linear output;
    std::int64_t heads;
};

Attention encoder_attention(const Parameters& from, const EncoderConfig& config) {
    // The second "attention" is part of the names in the file: the first layer's query is
    // "encoder.encoder.layer.0.attention.attention.query.weight". The output lies one level
    // higher, beside it.
    const auto input = [&](const char* name) {
        return Linear(from / "attention" / name, config.width, config.width, config.has_qkv_bias);
    };
    return {input("query"),
            input("key"),
            input("value"),
            {from / "output.dense", config.width, config.width},
            config.heads};
}

// Queries come from the decoder's own rows, but keys and values from the memory, whose width may
// differ when that is the encoded picture.
Attention decoder_attention(const Parameters& from, const DecoderConfig& config, std::int64_t memory_width) {
    return {{from / "q_proj", config.width, config.width},
            {from / "k_proj", memory_width, config.width},
            {from / "v_proj", memory_width, config.width},
            {from / "out_proj", config.width, config.width},
            config.heads};
}

struct EncoderLayer {
    EncoderLayer(const Parameters& from, const EncoderConfig& config)
        : before(from / "layernorm_before", config.width, config.epsilon),
          attention(encoder_attention(from / "attention", config)),
          after(from / "layernorm_after", config.width, config.epsilon),
          feed_forward(from / "intermediate.dense", from / "output.dense", config) {}

    void apply(Tensor& x) const {
        // The encoder normalizes ahead of each block and adds the result to the raw `x`. The
        // decoder does it the other way round. Queries, keys and values must all come from the
        // normalized rows.
        const auto normalized = before(x);
        // Writes into the caller's tensor, which must therefore not be shared with a parameter.
        x += attention(normalized, attention.memory_of(normalized));
        x += feed_forward(after(x));
    }

    Norm before;
    Attention attention;
    Norm after;
    FeedForward feed_forward;
};

class Encoder {
public:
    Encoder(const Parameters& from, const EncoderConfig& config)
        : norm_(from / "layernorm", config.width, config.epsilon) {
        const auto embeddings = from / "embeddings";
        const auto projection = embeddings / "patch_embeddings.projection";
        patch_weight_ = projection.get("weight", {config.width, 3, config.patch_size, config.patch_size});
        patch_bias_ = projection.get("bias", {config.width});
        // The file has an axis for batches here; the index drops it and leaves a matrix of one
        // row.
        prefix_ = embeddings.get("cls_token", {1, 1, config.width})[0];
        if (config.has_distillation_token) {
            prefix_ = at::cat({prefix_, embeddings.get("distillation_token", {1, 1, config.width})[0]});
        }
        // An image of 384 pixels with patches of 16 has 24 on a side, so 576 patches. With the
        // class token that makes 577 positions, and 578 with a distillation token as well.
        const auto side = config.image_size / config.patch_size;
        positions_ = embeddings.get("position_embeddings", {1, prefix_.size(0) + side * side, config.width})[0];
        for (std::int64_t i = 0; i < config.layers; ++i) {
            layers_.emplace_back(from / "encoder.layer" / std::to_string(i), config);
        }
    }

    Tensor operator()(const Tensor& pixels, const Checkpoint& between_layers) const {
        // The stride is the patch size, so the patches don't overlap. The pixels arrive on the CPU
        // and go to wherever the parameters are.
        const auto patches = at::conv2d(pixels.to(prefix_.device()), patch_weight_, patch_bias_, patch_weight_.size(2));
        // Turns [width, rows, columns] into one row for each patch, in reading order behind the
        // special tokens. The positions are stored in this order. Adding in place is fine here
        // because `cat` has made a new tensor.
        auto x = at::cat({prefix_, patches[0].flatten(1).t()}).add_(positions_);
        for (const auto& layer : layers_) {
            if (between_layers) {
                between_layers();
            }
            layer.apply(x);
        }
        return norm_(x);
    }

private:
    Tensor patch_weight_;
    Tensor patch_bias_;
    Tensor prefix_;
    Tensor positions_;
    std::vector<EncoderLayer> layers_;
    Norm norm_;
};

/// What one decoder layer keeps while a line is decoded.
struct LayerCache {
    /// With room for every step.
    Memory tokens;
    // The keys and values of the encoded picture, worked out once, as they are the same at every
    // step.
    Memory image;
};

struct DecoderLayer {
    DecoderLayer(const Parameters& from, const DecoderConfig& config)
        : self_attention(decoder_attention(from / "self_attn", config, config.width)),
          self_norm(from / "self_attn_layer_norm", config.width, DECODER_EPSILON),
          cross_attention(
              decoder_attention(from / "encoder_attn", config, config.cross_attention_width.value_or(config.width))),
          cross_norm(from / "encoder_attn_layer_norm", config.width, DECODER_EPSILON),
          feed_forward(from / "fc1", from / "fc2", config),
          final_norm(from / "final_layer_norm", config.width, DECODER_EPSILON) {}

    LayerCache begin(const Tensor& encoded, std::int64_t max_steps) const {
        const auto image = cross_attention.memory_of(encoded);
        // Room for all steps is allocated at once, so the cache is never copied to grow. It isn't
        // initialized, but `apply` reads a row only after it was written. A step beyond
        // `max_steps` makes `narrow` throw.
        const Shape room{image.keys.size(0), max_steps, image.keys.size(2)};
        return {{encoded.new_empty(room), encoded.new_empty(room)}, image};
    }

    void apply(Tensor& x, std::int64_t step, const LayerCache& cache) const {
        const auto append = [&](const Tensor& room, const Tensor& newest) {
            // The cache is const, but its tensors are handles, so this still changes the stored
            // elements. Step 3 writes row 3 and then returns rows 0 to 3.
            room.narrow(1, step, 1).copy_(newest);
            return room.narrow(1, 0, step + 1);
        };
        const auto newest = self_attention.memory_of(x);
        // The memory ends at the present token, so no mask is needed to hide later ones. Steps
        // must come in order from 0, or the rows before this one would be unset.
        const Memory so_far{append(cache.tokens.keys, newest.keys), append(cache.tokens.values, newest.values)};
        // The sum goes into the attention's fresh output, and `x` is replaced only after it has
        // been read.
        x = self_norm(self_attention(x, so_far).add_(x));
        x = cross_norm(cross_attention(x, cache.image).add_(x));
        x = final_norm(feed_forward(x).add_(x));
    }

    Attention self_attention;
    Norm self_norm;
    Attention cross_attention;
    Norm cross_norm;
    FeedForward feed_forward;
    Norm final_norm;
};

/// All the sines, and then all the cosines.
Tensor sinusoid(std::int64_t position, std::int64_t width) {
    Array row{{1, width}, std::vector<float>(width)};
    // The k-th frequency is 10000 to the power of -k / (half - 1). With a width of 8 and position
    // 5 the angles run from 5 at k = 0 down to 0.0005 at k = 3. If the width is odd, the last
    // element stays 0.
    const auto half = width / 2;
    for (std::int64_t k = 0; k < half; ++k) {
        const double angle =
            static_cast<double>(position) * std::pow(10000.0, static_cast<double>(k) / static_cast<double>(1 - half));
        row.values[k] = static_cast<float>(std::sin(angle));
        row.values[half + k] = static_cast<float>(std::cos(angle));
    }
    return to_tensor(row);
}

struct Decoder {
    Decoder(const Parameters& from, const DecoderConfig& decoder_config)
        : config(decoder_config),
          embeddings((from / "model.decoder").get("embed_tokens.weight", {config.vocabulary_size, config.width})),
          output(from / (config.ties_output ? "model.decoder.embed_tokens" : "output_projection"), config.width,
                 config.vocabulary_size, false) {
        const auto stack = from / "model.decoder";
        if (config.has_learned_positions) {
            // The table has two rows more than there are positions; `embed` skips them.
            positions = stack.get("embed_positions.weight", {config.max_positions + FIRST_POSITION, config.width});
        }
        if (config.normalizes_embedding) {
            embedding_norm.emplace(stack / "layernorm_embedding", config.width, DECODER_EPSILON);
        }
        for (std::int64_t i = 0; i < config.layers; ++i) {
            layers.emplace_back(stack / "layers" / std::to_string(i), config);
        }
    }

    // Must stay the first member: the embeddings and the output are initialized from it, and
    // members are initialized in the order of their declaration.
    DecoderConfig config;
    Tensor embeddings;
    // Scores the vocabulary. When tied, it asks for the same name as the embeddings and so gets
    // the very same tensor.
    Linear output;
    Tensor positions;
    std::optional<Norm> embedding_norm;
    std::vector<DecoderLayer> layers;
};

class CachedDecoding final : public Decoding {
public:
    CachedDecoding(const Decoder& decoder, const Tensor& encoded, std::int64_t max_steps) : decoder_(decoder) {
        for (const auto& layer : decoder.layers) {
            caches_.push_back(layer.begin(encoded, max_steps));
        }
    }

    // Takes the token that follows those of the earlier calls, and must not repeat or skip one, as
    // the caches grow by a row each time.
    std::vector<float> step(std::int64_t token) override {
        return infer_on_this_thread([&] {
            auto x = embed(token);
            for (std::size_t i = 0; i < caches_.size(); ++i) {
                decoder_.layers[i].apply(x, step_, caches_[i]);
            }
            // Only now, since both the embedding and the layers need the index of the present
            // token.
            ++step_;
            return to_array(decoder_.output(x)).values;
        });
    }

private:
    Tensor embed(std::int64_t token) {
        const auto& config = decoder_.config;
        // `narrow` gives a view of the embedding table, but `mul` makes a new tensor, even for a
        // factor of 1. Without it the additions below would write the position into the model's
        // own weights.
        auto x = decoder_.embeddings.narrow(0, token, 1).mul(config.scales_embedding ? std::sqrt(config.width) : 1.0);
        if (config.has_learned_positions) {
            x += decoder_.positions[FIRST_POSITION + step_];
        } else if (token != config.pad_token) {
            // Positions count from just after the padding token's number: if that is 1, the first
            // token gets 2 and the next 3. Padding gets no position and doesn't advance the count.
            x += sinusoid(config.pad_token + ++unpadded_tokens_, config.width).to(x.device());
        }
        return decoder_.embedding_norm ? (*decoder_.embedding_norm)(x) : x;
    }

    const Decoder& decoder_;
    std::vector<LayerCache> caches_;
    std::int64_t step_ = 0;
    std::int64_t unpadded_tokens_ = 0;
};

/// The whole model on one device.
struct Placed {
    Placed(const Parameters& from, const TrOCRConfig& config)
        : encoder(from / "encoder", config.encoder), decoder(from / "decoder", config.decoder) {
        // The projection is for a decoder whose configuration gives no width for cross attention.
        // With an encoder of 768 and a decoder of 1024 it brings the encoded rows to 1024. If a
        // width is given, the cross attention's own keys and values do the conversion.
        if (!config.decoder.cross_attention_width && config.encoder.width != config.decoder.width) {
            projection.emplace(from / "enc_to_dec_proj", config.encoder.width, config.decoder.width);
        }
    }

    Encoder encoder;
    Decoder decoder;
    std::optional<Linear> projection;
};

Tensor read_parameter(const Weights& weights, const std::string& name, const Shape& shape) {
    const auto stored = weights.find(name);
    if (stored == weights.end()) {
        throw ModelError("it lacks the tensor " + name);
    }
    if (stored->second.shape != shape) {
        throw ModelError(c10::str("the tensor ", name, " has the shape ", at::IntArrayRef(stored->second.shape),
                                  " where the configuration implies ", at::IntArrayRef(shape)));
    }
    // Half-precision weights are widened too, so the model computes in 32-bit floats whatever the
    // file holds.
    return to_tensor(stored->second).to(at::kFloat);
}

class TrOCR final : public EncoderDecoder {
public:
    TrOCR(const TrOCRConfig& config, const Weights& weights, const Checkpoint& between_tensors) : config_(config) {
        // The weights are read during this call only; the tensors are copies.
        build([&](const std::string& name, const Shape& shape) {
            if (between_tensors) {
                between_tensors();
            }
            return read_parameter(weights, name, shape);
        });
    }

    const TrOCRConfig& config() const override { return config_; }

    std::unique_ptr<Decoding> begin(const Array& pixel_values, std::int64_t max_steps,
                                    const Checkpoint& between_layers) const override {
        // The learned positions fit just one number of patches, so another size of image can't be
        // encoded.
        if (const auto side = config_.encoder.image_size; pixel_values.shape != Shape{1, 3, side, side}) {
            throw ModelError(
                c10::str("the encoder takes images of ", side, " pixels square, which its processor does not make"));
        }
        return infer([&] {
            const auto encoded = placed_->encoder(to_tensor(pixel_values), between_layers);
            const auto& projection = placed_->projection;
            // The projection runs once here, ahead of the caches that are made from its result.
            return std::make_unique<CachedDecoding>(placed_->decoder, projection ? (*projection)(encoded) : encoded,
                                                    max_steps);
        });
    }

    void move_to(const std::string& device) override {
        infer([&] {
            // Reads the tensors of the present model while `build` gathers the new ones, so both
            // exist until the move is done. The shapes were checked when the model was first
            // built.
            build([&](const std::string& name, const Shape&) { return tensors_.at(name).to(at::Device(device)); });
        });
    }

private:
    /// Asks `source` once for each name, so tied tensors stay one. Nothing changes unless all goes well.
    void build(const Parameters::Source& source) {
        std::map<std::string, Tensor> tensors;
        const Parameters::Source once = [&](const std::string& name, const Shape& shape) {
            auto& tensor = tensors[name];
            // The first request for a name finds an undefined tensor and fills it; a second one,
            // as for a tied output, gets a handle to the same elements. That saves memory and
            // holds after a move as well.
            return tensor.defined() ? tensor : tensor = source(name, shape);
        };
        placed_ = std::make_unique<Placed>(Parameters(once), config_);
        tensors_ = std::move(tensors);
    }

    TrOCRConfig config_;
    // Handles to the tensors that `placed_` uses, by name, so that the model can be rebuilt
    // without its file.
    std::map<std::string, Tensor> tensors_;
    std::unique_ptr<Placed> placed_;
};

}  // namespace

std::unique_ptr<EncoderDecoder> make_trocr(const TrOCRConfig& config, const Weights& weights,
                                           const Checkpoint& between_tensors) {
    return std::make_unique<TrOCR>(config, weights, between_tensors);
}

}  // namespace orvex::ocr::neural
