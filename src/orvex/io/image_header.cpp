/*
 * Works out the pixel size of a JPEG, PNG, BMP or WebP image from its header bytes.
 * read_image_header fetches the first 30 bytes and picks a parser by signature; jpeg and png then
 * ask read_at for later offsets, while bmp and webp use those bytes alone. Integers are read by
 * number, whose Truncated exception becomes an empty result at the entry point. An empty result
 * also stands for a layout not handled here or a side out of range.
 */
#include "orvex/io/detail/image_header.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

namespace orvex::io_info::detail {
namespace {

using namespace std::string_view_literals;
using enum std::endian;

constexpr std::int64_t LONGEST_SIDE = 1 << 20;  // OpenCV's own limit.
// A PNG chunk's length field has 32 bits, so an uncapped read could ask for almost 4 GiB.
constexpr std::size_t LARGEST_EXIF = 64 * 1024;

struct Truncated {};

std::uint32_t number(std::string_view bytes, std::uint64_t offset, std::size_t size, std::endian order) {
    if (offset + size > bytes.size()) {
        throw Truncated{};
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Little-endian input is taken from its last byte: 02 01 gives 0x01, then 0x0102. The cast
        // keeps bytes from 0x80 up from being sign-extended over the value.
        value = value << 8 | static_cast<unsigned char>(bytes[offset + (order == big ? i : size - 1 - i)]);
    }
    return value;
}

std::optional<ImageSize> size_of(std::int64_t width, std::int64_t height, bool on_its_side = false) {
    // The 64-bit parameters let a side of 0xFFFFFFFF fail here as too large instead of turning
    // into -1.
    if (std::min(width, height) < 1 || std::max(width, height) > LONGEST_SIDE) {
        return std::nullopt;
    }
    return ImageSize{static_cast<int>(on_its_side ? height : width), static_cast<int>(on_its_side ? width : height)};
}

/// Whether the orientation in an EXIF block (a TIFF directory) is one of the four with a quarter turn.
bool is_on_its_side(std::string_view exif) {
    constexpr std::uint32_t ORIENTATION = 0x0112;
    constexpr std::uint64_t ENTRY_SIZE = 12;

    const auto order = exif.starts_with("II") ? little : big;
    const std::uint64_t directory = number(exif, 4, 4, order);
    const auto entries = number(exif, directory, 2, order);
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (const auto entry = directory + 2 + i * ENTRY_SIZE; number(exif, entry, 2, order) == ORIENTATION) {
            // The value follows the entry's tag, type and count (2 + 2 + 4 bytes).
            const auto orientation = number(exif, entry + 8, 2, order);
            return orientation >= 5 && orientation <= 8;
        }
    }
    return false;
}

std::optional<ImageSize> jpeg(const ReadAt& read_at) {
    constexpr std::uint32_t BASELINE_FRAME = 0xFFC0;
    constexpr std::uint32_t PROGRESSIVE_FRAME = 0xFFC2;
    constexpr std::uint32_t START_OF_SCAN = 0xFFDA;
    constexpr std::uint32_t APPLICATION_1 = 0xFFE1;
    constexpr auto EXIF = "Exif\0\0"sv;

    std::string frame;
    std::optional<std::string> metadata;  // OpenCV looks at the first such segment only.
    for (std::uint64_t at = 2;;) {
        const auto segment = read_at(at, 9);
        const auto marker = number(segment, 0, 2, big);
        const auto length = number(segment, 2, 2, big);
        if (marker == START_OF_SCAN) {
            const bool turned =
                metadata && metadata->starts_with(EXIF) && is_on_its_side(metadata->substr(EXIF.size()));
            // Without a frame segment before the scan, frame is empty and number throws Truncated.
            return size_of(number(frame, 7, 2, big), number(frame, 5, 2, big), turned);
        }
        if (marker < BASELINE_FRAME || marker == 0xFFFF || length < 2) {
            return std::nullopt;
        }
        if (marker <= PROGRESSIVE_FRAME) {
            frame = segment;
        } else if (marker == APPLICATION_1 && !metadata) {
            metadata = read_at(at + 4, length - 2);
        }
        // length counts its own two bytes but not the marker: a segment at 2 with length 16 is
        // followed by one at 20.
        at += 2 + length;
    }
}

std::optional<ImageSize> png(const ReadAt& read_at, std::string_view head) {
    // The EXIF chunk may follow the pixels, so every chunk's header has to be seen.
    for (std::uint64_t at = 8;;) {
        const auto chunk = read_at(at, 8);
        const std::uint64_t length = number(chunk, 0, 4, big);
        if (chunk.ends_with("eXIf") || chunk.ends_with("IEND")) {
            const bool turned =
                chunk.ends_with("eXIf") && is_on_its_side(read_at(at + 8, std::min<std::size_t>(length, LARGEST_EXIF)));
            return size_of(number(head, 16, 4, big), number(head, 20, 4, big), turned);
        }
        // Adds the length, type and checksum fields: IHDR at 8 holds 13 bytes, so the next chunk
        // is at 33.
        at += length + 12;
    }
}

std::optional<ImageSize> bmp(std::string_view head) {
    constexpr std::uint32_t USUAL_HEADER_SIZE = 40;
    if (number(head, 14, 4, little) < USUAL_HEADER_SIZE) {
        return std::nullopt;
    }
    // A negative height says that the rows run from the top.
    const std::int64_t height = static_cast<std::int32_t>(number(head, 22, 4, little));
    // The height was widened before abs, so -2147483648 doesn't overflow but becomes a side that
    // size_of rejects.
    return size_of(number(head, 18, 4, little), std::abs(height));
}

std::optional<ImageSize> webp(std::string_view head) {
    constexpr std::uint32_t FOURTEEN_BITS = 0x3FFF;
    const auto kind = head.substr(8, 8);
    if (kind == "WEBPVP8 ") {
        return size_of(number(head, 26, 2, little) & FOURTEEN_BITS, number(head, 28, 2, little) & FOURTEEN_BITS);
    }
    if (kind == "WEBPVP8L") {
        const auto sides = number(head, 21, 4, little);
        // Both sides are stored less one, the width in the low 14 bits: 639 | 479 << 14 means 640
        // by 480.
        return size_of((sides & FOURTEEN_BITS) + 1, (sides >> 14 & FOURTEEN_BITS) + 1);
    }
    if (kind == "WEBPVP8X") {
        return size_of(number(head, 24, 3, little) + 1, number(head, 27, 3, little) + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ImageSize> read_image_header(const ReadAt& read_at) {
    // The extended WebP layout needs the bytes up to offset 29.
    constexpr std::size_t HEAD_SIZE = 30;
    const auto head = read_at(0, HEAD_SIZE);
    try {
        if (head.starts_with("\xFF\xD8")) {
            return jpeg(read_at);
        }
        if (head.starts_with("\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv)) {
            return png(read_at, head);
        }
        if (head.starts_with("BM")) {
            return bmp(head);
        }
        // webp cuts from offset 8, which on a shorter head could throw std::out_of_range, and that
        // isn't caught below.
        return head.starts_with("RIFF") && head.size() == HEAD_SIZE ? webp(head) : std::nullopt;
    } catch (const Truncated&) {
        return std::nullopt;
    }
}

}  // namespace orvex::io_info::detail
