#include <algorithm>

#include <google/protobuf/unknown_field_set.h>

#include "orvex/base/json.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/ocr/detail/trocr.hpp"

namespace orvex::ocr::detail {
namespace {

using Pieces = std::map<std::int64_t, std::string>;

constexpr std::string_view SPECIAL_TOKENS[] = {"<s>", "<pad>", "</s>", "<unk>", "<mask>"};

/// Each loses its blanks, in this order.
constexpr std::string_view TIGHT_SPELLINGS[] = {" .", " ?", " !", " ,", " ' ", " n't", " 'm", " 's", " 've", " 're"};

/// The vocabulary writes a printable byte as itself, and the others as the characters from 256 on.
std::map<char32_t, char> byte_alphabet() {
    std::map<char32_t, char> bytes;
    char32_t stand_in = 256;
    for (char32_t byte = 0; byte < 256; ++byte) {
        const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte != 173);
        bytes[printable ? byte : stand_in++] = static_cast<char>(byte);
    }
    return bytes;
}

std::string bytes_of(std::string_view token) {
    static const auto ALPHABET = byte_alphabet();
    std::string bytes;
    while (!token.empty()) {
        const auto character = text::take_code_point(token).value_or(text::REPLACEMENT_CHARACTER);
        if (const auto byte = ALPHABET.find(character); byte != ALPHABET.end()) {
            bytes += byte->second;
        } else {
            text::append_utf8(bytes, character);
        }
    }
    return bytes;
}

Pieces byte_level_pieces(const std::string& file) {
    const auto vocabulary = json::parse(file);
    if (!vocabulary.is_object() || !std::ranges::all_of(vocabulary, &Json::is_number_integer)) {
        throw ModelError("it does not map tokens to numbers");
    }
    Pieces pieces;
    for (const auto& entry : vocabulary.items()) {
        if (std::ranges::find(SPECIAL_TOKENS, entry.key()) == std::end(SPECIAL_TOKENS)) {
            pieces[entry.value().get<std::int64_t>()] = bytes_of(entry.key());
        }
    }
    return pieces;
}

/// The values of one field of a protobuf message, for a field that holds texts or messages.
std::vector<std::string> field_values(const std::string& message, int number) {
    google::protobuf::UnknownFieldSet fields;
    if (!fields.ParseFromString(message)) {
        throw ModelError("it is not a SentencePiece model");
    }
    std::vector<std::string> values;
    for (int i = 0; i < fields.field_count(); ++i) {
        const auto& field = fields.field(i);
        if (field.number() == number && field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
            values.push_back(field.length_delimited());
        }
    }
    return values;
}

/// Decoding needs only the list of pieces. The SentencePiece library exports a protobuf of its own, which crashes a
/// process that also has the one that ONNX needs, depending on the order in which they are loaded.
Pieces sentence_pieces(const std::string& file) {
    constexpr int PIECES_FIELD = 1;
    constexpr int TEXT_FIELD = 1;
    const auto entries = field_values(file, PIECES_FIELD);
    Pieces pieces;
    // The file begins with three special pieces and the model with four special tokens, so they count one apart.
    for (std::int64_t piece = 3; piece < std::ssize(entries); ++piece) {
        for (const auto& spelling : field_values(entries[piece], TEXT_FIELD)) {
            pieces[piece + 1] = text::replace_all(spelling, "▁", " ");
        }
    }
    if (pieces.empty()) {
        throw ModelError("it is not a SentencePiece model");
    }
    return pieces;
}

bool asks_for_clean_up(const std::filesystem::path& file) {
    const auto settings = json::parse(files::read(file));
    const auto* value = json::find(settings, "clean_up_tokenization_spaces");
    return value && json::is_truthy(*value);
}

}  // namespace

Tokenizer::Tokenizer(ModelFiles& model) {
    const auto file = model.get({"sentencepiece.bpe.model", "vocab.json"});
    const bool is_sentencepiece = file.extension() == ".model";
    pieces_ =
        loading(file, [&] { return (is_sentencepiece ? sentence_pieces : byte_level_pieces)(files::read(file)); });
    drops_first_space_ = is_sentencepiece;
    if (const auto settings = model.find({"tokenizer_config.json"})) {
        cleans_up_spaces_ = loading(*settings, [&] { return asks_for_clean_up(*settings); });
    }
}

std::string Tokenizer::decode(const Tokens& tokens) const {
    std::string bytes;
    for (const auto token : tokens) {
        if (const auto piece = pieces_.find(token); piece != pieces_.end()) {
            bytes += piece->second;
        }
    }
    auto line = text::to_valid_utf8(drops_first_space_ && bytes.starts_with(' ') ? bytes.substr(1) : bytes);
    if (cleans_up_spaces_) {
        for (const auto spelling : TIGHT_SPELLINGS) {
            line = text::replace_all(line, spelling, text::trim(spelling));
        }
    }
    return line;
}

}  // namespace orvex::ocr::detail
