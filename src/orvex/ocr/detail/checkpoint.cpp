/*
 * Turns the bytes of a PyTorch checkpoint into named tensors, whether it is a zip archive or the
 * older stream of pickles. `parse_checkpoint` chooses by the leading bytes. Either parser collects
 * the storages as views into the file, lets `records_of` read the tensor descriptions from a
 * pickle, and has `assemble` join the two by storage key. The records borrow from the pickle, so
 * it has to live until `assemble` returns.
 */
#include "orvex/ocr/detail/pickle.hpp"
#include "orvex/ocr/detail/stored_tensor.hpp"

namespace orvex::ocr::detail {
namespace {

using Value = Pickle::Value;
using Pieces = std::map<std::string_view, std::string_view>;

constexpr std::string_view ZIP_FILE_HEADER = "PK\3\4";
constexpr std::string_view ZIP_DIRECTORY_ENTRY = "PK\1\2";
constexpr std::string_view ZIP_DIRECTORY_END = "PK\5\6";
constexpr std::string_view STREAM_MAGIC = "\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19.";

// Globals are spelled as module, line break and name, here and in the table below, and are
// compared in that form.
constexpr std::string_view REBUILD_TENSOR = "torch._utils\n_rebuild_tensor_v2";

const std::map<std::string_view, ElementType> STORAGE_TYPES{{"torch\nFloatStorage", ElementType::float32},
                                                            {"torch\nHalfStorage", ElementType::float16},
                                                            {"torch\nBFloat16Storage", ElementType::bfloat16},
                                                            {"torch\nIntStorage", ElementType::int32},
                                                            {"torch\nLongStorage", ElementType::int64}};

// The filter given to each `Pickle`. A storage type added to the table is thereby admitted here
// too.
bool is_allowed(std::string_view global) {
    return global == "collections\nOrderedDict" || global == REBUILD_TENSOR || STORAGE_TYPES.contains(global);
}

/// A tensor as the pickle describes it; its elements lie elsewhere in the file.
struct Record {
    std::string_view name;
    ElementType type;
    std::string_view storage_key;
    const Value* arguments;
};

std::vector<Record> records_of(const Pickle& pickle) {
    const auto& dictionary = pickle.root().as(Value::DICTIONARY);
    std::vector<Record> records;
    // Keys and values alternate in the items: item 0 is the first tensor's name, item 1 the call
    // that rebuilds it, item 2 the second name.
    for (std::size_t i = 0; i < dictionary.items.size(); i += 2) {
        const auto& call = dictionary.at(i + 1, Value::CALL);
        const auto& arguments = call.at(1, Value::SEQUENCE);
        // The call's first argument refers to the storage by a tuple, in which item 1 is the
        // storage type and item 2 its key.
        const auto& storage = arguments.at(0, Value::PERSISTENT).at(0, Value::SEQUENCE);
        const auto type = STORAGE_TYPES.find(storage.at(1, Value::GLOBAL).text);
        if (call.at(0, Value::GLOBAL).text != REBUILD_TENSOR || type == STORAGE_TYPES.end()) {
            throw ModelError("the pickle holds something other than tensors");
        }
        records.push_back(
            {dictionary.at(i, Value::TEXT).text, type->second, storage.at(2, Value::TEXT).text, &arguments});
    }
    return records;
}

Shape integers_of(const Value& sequence) {
    Shape integers;
    for (const auto* item : sequence.items) {
        integers.push_back(item->as(Value::INTEGER).integer);
    }
    return integers;
}

std::string_view piece(const Pieces& pieces, const std::string& name) {
    const auto found = pieces.find(name);
    if (found == pieces.end()) {
        throw ModelError("the file lacks its part " + name);
    }
    return found->second;
}

Weights assemble(const std::vector<Record>& records, const Pieces& pieces, const std::string& storage_prefix) {
    Weights weights;
    for (const auto& [name, type, storage_key, arguments] : records) {
        // Argument 1 is the offset into the storage, 2 the shape and 3 the strides. Several
        // tensors may name the same storage, each with its own offset and strides.
        weights[std::string(name)] = strided_tensor(
            type, integers_of(arguments->at(2, Value::SEQUENCE)), integers_of(arguments->at(3, Value::SEQUENCE)),
            piece(pieces, storage_prefix + std::string(storage_key)), arguments->at(1, Value::INTEGER).integer);
    }
    return weights;
}

std::string_view zip_member(std::string_view archive, std::uint32_t header_offset, std::uint32_t size) {
    // The lengths of the name and the extra field lie at 26 and 28 of the member's own header. The
    // sum is made in 64 bits, because in 32 an offset of 0xFFFFFFFF would wrap round to 25.
    ByteReader header(archive, header_offset + std::uint64_t{26});
    const auto name_size = header.take<std::uint16_t>();
    // The inner `take` runs first and leaves the reader at byte 30, from where both fields are
    // skipped. The lengths come from this header because its extra field may differ from the
    // directory's.
    header.take(name_size + header.take<std::uint16_t>());
    return header.take(size);
}

/// The members by their names below the archive's one folder. PyTorch never compresses them, which is what lets us use
/// gigabytes where they lie, and is why this is not left to an archive library.
Pieces zip_members(std::string_view archive) {
    // The end record is sought from the back. If there is none, `rfind` gives npos, which exceeds
    // every size, and the reader throws.
    ByteReader end(archive, archive.rfind(ZIP_DIRECTORY_END));
    end.take(10);
    const auto count = end.take<std::uint16_t>();
    end.take(4);
    // After the count of entries and the directory's size, which is skipped, comes the directory's
    // offset.
    ByteReader directory(archive, end.take<std::uint32_t>());

    Pieces members;
    for (int i = 0; i < count; ++i) {
        const auto entry = directory.take(46);
        const auto short_at = [&](int offset) { return ByteReader(entry, offset).take<std::uint16_t>(); };
        const auto long_at = [&](int offset) { return ByteReader(entry, offset).take<std::uint32_t>(); };
        // The field at 10 is the compression method, where 0 means stored. The compressed size at
        // 20 is then also the real one.
        if (!entry.starts_with(ZIP_DIRECTORY_ENTRY) || short_at(10) != 0) {
            throw ModelError("the archive is damaged or compressed");
        }
        const auto name = directory.take(short_at(28));
        directory.take(short_at(30) + short_at(32));
        // "archive/data/0" becomes "data/0". A name without a slash stays whole, since npos + 1 is
        // 0.
        members[name.substr(name.find('/') + 1)] = zip_member(archive, long_at(42), long_at(20));
    }
    return members;
}

Weights parse_archive(std::string_view file) {
    const auto members = zip_members(file);
    ByteReader reader(piece(members, "data.pkl"));
    const Pickle pickle(reader, is_allowed);
    return assemble(records_of(pickle), members, "data/");
}

/// After four pickles come the storages in the order of the last one, each as its count of elements and the elements.
Weights parse_stream(std::string_view file) {
    ByteReader reader(file, STREAM_MAGIC.size());
    const Pickle version(reader, is_allowed);
    const Pickle machine(reader, is_allowed);
    const Pickle tensors(reader, is_allowed);
    const Pickle keys(reader, is_allowed);

    const auto records = records_of(tensors);
    // The stream gives a storage's length in elements, so the type from the tensor records is
    // needed to find its length in bytes.
    std::map<std::string_view, ElementType> types;
    for (const auto& record : records) {
        types[record.storage_key] = record.type;
    }
    Pieces storages;
    for (const auto* item : keys.root().as(Value::SEQUENCE).items) {
        const auto key = item->as(Value::TEXT).text;
        // Capped so that the product cannot overflow: 2^61 elements of 8 bytes would wrap to 0 and
        // pass as an empty storage. A capped count still asks for more than is left, so `take`
        // throws.
        const auto count = std::min<std::uint64_t>(reader.take<std::uint64_t>(), file.size());
        storages[key] = reader.take(count * size_of(types[key]));
    }
    return assemble(records, storages, "");
}

}  // namespace

Weights parse_checkpoint(std::string_view file) {
    if (file.starts_with(ZIP_FILE_HEADER)) {
        return parse_archive(file);
    }
    if (file.starts_with(STREAM_MAGIC)) {
        return parse_stream(file);
    }
    throw ModelError("it is not a PyTorch file");
}

}  // namespace orvex::ocr::detail
