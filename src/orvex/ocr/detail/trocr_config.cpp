/*
 * Turns a model's JSON settings into the structures that the runtime and the image processor use.
 * Each object is wrapped in a Section, which supplies defaults and refuses values of the wrong
 * kind or out of range, so a model that isn't supported fails here, before its weights are loaded.
 * The token numbers are the one setting with several sources: they are read again from each, and
 * the later source wins.
 */
#include <fmt/format.h>

#include "orvex/base/json.hpp"
#include "orvex/io/files.hpp"
#include "orvex/ocr/detail/trocr.hpp"

namespace orvex::ocr::detail {
namespace {

/// Far beyond the published models, and low enough that nothing computed from a setting can overflow.
constexpr std::int64_t MAX_SETTING = 1 << 20;
// Applies to the encoder's image size and to the sides for resizing and cropping.
constexpr std::int64_t MAX_IMAGE_SIDE = 4096;

/// One object of a model's JSON files, in which a key that is absent or null stands for its default.
class Section {
public:
    // Keeps only a reference, so the JSON must outlive the section.
    explicit Section(const Json& object) : object_(object) {
        if (!object.is_object()) {
            throw ModelError("its settings are not an object");
        }
    }

    const Json* find(std::string_view key) const {
        const auto* value = json::find(object_, key);
        return value && !value->is_null() ? value : nullptr;
    }

    // The fallback must lie in the range too. A fallback outside it therefore makes the key
    // compulsory, as image_size does with a width of 0.
    std::int64_t integer(std::string_view key, std::int64_t fallback, std::int64_t least = 1,
                         std::int64_t most = MAX_SETTING) const {
        const auto value = get(key, fallback, &Json::is_number_integer);
        require(least <= value && value <= most, key);
        return value;
    }

    double number(std::string_view key, double fallback) const { return get(key, fallback, &Json::is_number); }
    bool flag(std::string_view key, bool fallback) const { return get(key, fallback, &Json::is_boolean); }
    std::string text(std::string_view key, std::string fallback = "") const {
        return get(key, std::move(fallback), &Json::is_string);
    }

    // The message quotes what the file holds for `key`, or says that there is nothing.
    void require(bool condition, std::string_view key) const {
        if (!condition) {
            const auto* value = find(key);
            throw ModelError(fmt::format("unsupported {}: {}", key, value ? json::dump(*value) : "none given"));
        }
    }

private:
    // The kind is checked before the conversion, so a text such as "12" is refused as a number and
    // not converted.
    template <typename T>
    T get(std::string_view key, T fallback, bool (Json::*is_right_kind)() const) const {
        const auto* value = find(key);
        require(!value || (value->*is_right_kind)(), key);
        return value ? value->get<T>() : fallback;
    }

    const Json& object_;
};

// The parsed JSON is a temporary that lives only until `read` returns, so the result must not
// point into it.
template <typename Read>
auto read_settings(const std::filesystem::path& file, Read read) {
    return loading(file, [&] { return read(json::parse(files::read(file))); });
}

Activation activation(const Section& section, std::string_view key) {
    const auto name = section.text(key, "gelu");
    section.require(name == "gelu" || name == "relu", key);
    return name == "gelu" ? Activation::gelu : Activation::relu;
}

// An absent model_type reads as an empty text and is refused, whereas the other settings fall back
// to defaults.
EncoderConfig encoder_config(const Section& section) {
    const auto type = section.text("model_type");
    section.require(type == "vit" || type == "deit", "model_type");
    section.require(section.integer("num_channels", 3) == 3, "num_channels");

    EncoderConfig config{};
    config.width = section.integer("hidden_size", 768);
    config.layers = section.integer("num_hidden_layers", 12);
    config.heads = section.integer("num_attention_heads", 12);
    config.inner_width = section.integer("intermediate_size", 3072);
    config.activation = activation(section, "hidden_act");
    config.image_size = section.integer("image_size", 224, 1, MAX_IMAGE_SIDE);
    // A patch can't be larger than the image, so the image size has to be read first. With an
    // image size of 8 and no patch size given, the default of 16 is refused.
    config.patch_size = section.integer("patch_size", 16, 1, config.image_size);
    config.epsilon = section.number("layer_norm_eps", 1e-12);
    config.has_distillation_token = type == "deit";
    config.has_qkv_bias = section.flag("qkv_bias", true);
    // The heads share the width evenly: 768 over 12 heads gives 64 each.
    section.require(config.width % config.heads == 0, "num_attention_heads");
    return config;
}

DecoderConfig decoder_config(const Section& section) {
    section.require(section.text("model_type") == "trocr", "model_type");

    DecoderConfig config{};
    config.width = section.integer("d_model", 1024);
    config.layers = section.integer("decoder_layers", 12);
    config.heads = section.integer("decoder_attention_heads", 16);
    config.inner_width = section.integer("decoder_ffn_dim", 4096);
    config.activation = activation(section, "activation_function");
    config.vocabulary_size = section.integer("vocab_size", 50265);
    // generate takes up to MAX_NEW_TOKENS steps, so the model needs at least that many positions.
    config.max_positions = section.integer("max_position_embeddings", 512, MAX_NEW_TOKENS);
    // Looked up first because there is no default: the fallback of 0 is out of range, and an
    // absent key leaves the field as it was initialised.
    if (section.find("cross_attention_hidden_size")) {
        config.cross_attention_width = section.integer("cross_attention_hidden_size", 0);
    }
    config.scales_embedding = section.flag("scale_embedding", false);
    config.normalizes_embedding = section.flag("layernorm_embedding", true);
    config.has_learned_positions = section.flag("use_learned_position_embeddings", true);
    // The key of the same name at the top of the file is false even in models that are tied.
    config.ties_output = section.flag("tie_word_embeddings", true);
    // Only defaults, which override_tokens replaces where a file names others.
    config.start_token = 2;
    config.end_token = 2;
    config.pad_token = section.integer("pad_token_id", 1, 0);
    section.require(config.width % config.heads == 0, "decoder_attention_heads");
    return config;
}

// What is already in `config` serves as the fallback, so a section that lacks a key changes
// nothing. The vocabulary size must be set before this, since it bounds both tokens, including
// those kept from earlier.
void override_tokens(const Section& section, DecoderConfig& config) {
    config.start_token = section.integer("decoder_start_token_id", config.start_token, 0, config.vocabulary_size - 1);
    config.end_token = section.integer("eos_token_id", config.end_token, 0, config.vocabulary_size - 1);
}

// Accepts an object with width and height, or one number for a square. Given {"height": 384}
// alone, it throws, because the missing width falls back to 0; given 384, it returns 384 x 384.
// The fallback is used only when the key is absent or null.
cv::Size image_size(const Section& section, std::string_view key, int fallback) {
    const auto side = [&](const Section& in, std::string_view name, int otherwise) {
        return static_cast<int>(in.integer(name, otherwise, 1, MAX_IMAGE_SIDE));
    };
    if (const auto* size = section.find(key); size && size->is_object()) {
        return {side(Section(*size), "width", 0), side(Section(*size), "height", 0)};
    }
    return {side(section, key, fallback), side(section, key, fallback)};
}

// A list must hold exactly three numbers. A single number is used for all three channels, and an
// absent key gives 0.5 for each.
cv::Vec3d per_channel(const Section& section, std::string_view key) {
    const auto* list = section.find(key);
    if (!list || !list->is_array()) {
        return cv::Vec3d::all(section.number(key, 0.5));
    }
    section.require(list->size() == 3 && std::ranges::all_of(*list, &Json::is_number), key);
    return {list->at(0).get<double>(), list->at(1).get<double>(), list->at(2).get<double>()};
}

Preprocessing preprocessing(const Section& section) {
    // The older key is consulted only when the newer one is absent, and ViT is assumed when both
    // are.
    const auto type = section.text("image_processor_type", section.text("feature_extractor_type", "ViT"));
    const bool is_deit = type.starts_with("DeiT");
    section.require(is_deit || type.starts_with("ViT"), "image_processor_type");

    Preprocessing steps;
    if (section.flag("do_resize", true)) {
        steps.resize = image_size(section, "size", is_deit ? 256 : 224);
        // The range admits just 2 and 3, so the cast never sees another number.
        steps.filter = static_cast<Resampling>(section.integer("resample", is_deit ? 3 : 2, 2, 3));
    }
    // For the ViT types the crop settings are ignored, even if the file has them.
    if (is_deit && section.flag("do_center_crop", true)) {
        steps.crop = image_size(section, "crop_size", 224);
    }
    const bool normalizes = section.flag("do_normalize", true);
    // A step that is switched off gets a neutral value: a scale of 1, a mean of 0 or a deviation
    // of 1.
    steps.normalization = {.scale = section.flag("do_rescale", true) ? section.number("rescale_factor", 1.0 / 255) : 1,
                           .mean = normalizes ? per_channel(section, "image_mean") : cv::Vec3d::all(0),
                           .deviation = normalizes ? per_channel(section, "image_std") : cv::Vec3d::all(1)};
    return steps;
}

}  // namespace

Preprocessing read_preprocessing(ModelFiles& model) {
    return read_settings(model.get({"preprocessor_config.json"}),
                         [](const Json& root) { return preprocessing(Section(root)); });
}

// Tokens are taken from the decoder's object, then from the top of config.json, then from
// generation_config.json if there is one. With an end token of 2 in the first and 5 in the last,
// the result is 5.
TrOCRConfig read_config(ModelFiles& model) {
    auto config = read_settings(model.get({"config.json"}), [](const Json& root) {
        const Section decoder(json::at(root, "decoder"));
        TrOCRConfig read{encoder_config(Section(json::at(root, "encoder"))), decoder_config(decoder)};
        override_tokens(decoder, read.decoder);
        override_tokens(Section(root), read.decoder);
        return read;
    });
    if (const auto file = model.find({"generation_config.json"})) {
        read_settings(*file, [&](const Json& root) { override_tokens(Section(root), config.decoder); });
    }
    return config;
}

}  // namespace orvex::ocr::detail
