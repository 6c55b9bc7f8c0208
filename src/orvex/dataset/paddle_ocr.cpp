#include <map>
#include <set>

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include "orvex/base/console.hpp"
#include "orvex/base/installation.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/parallel.hpp"
#include "orvex/base/progress_bar.hpp"
#include "orvex/base/stop.hpp"
#include "orvex/base/text.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/detail/layouts.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/codecs.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/vision/crop.hpp"

namespace orvex::setup {
namespace {

namespace fs = std::filesystem;
using namespace detail;

/// The files of one stem in one split folder. Either may be missing.
struct Example {
    std::string stem;
    /// Empty outside the split folders.
    std::string_view split;
    fs::path image;
    fs::path label;
    std::string image_extension;
    bool is_for_training = false;
};

/// Sorted, relative to `source`, and without the pull's own files.
std::vector<fs::path> list_files(const fs::path& source) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        auto relative = entry.path().lexically_relative(source);
        if (std::error_code broken; entry.is_regular_file(broken) && !is_own_name(relative.begin()->native())) {
            found.push_back(std::move(relative));
        }
    }
    std::ranges::sort(found);
    return found;
}

/// The dots that begin a name don't count.
std::size_t extension_start(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot > name.find_first_not_of('.') ? dot : name.size();
}

std::string_view split_of(const fs::path& file) {
    for (const auto& folder : file.parent_path()) {
        if (const auto* split = std::ranges::find(SPLITS, folder.native()); split != SPLITS.end()) {
            return *split;
        }
    }
    return {};
}

/// A file outside the split folders belongs to none of them, so it may pair with one from any.
void lend_labels(std::vector<Example>& examples) {
    std::multimap<std::string_view, const Example> labelled;
    for (const auto& example : examples) {
        if (!example.label.empty()) {
            labelled.emplace(example.stem, example);
        }
    }
    for (auto& example : examples) {
        for (auto [other, end] = labelled.equal_range(example.stem); other != end && example.label.empty(); ++other) {
            if (example.split.empty() || other->second.split.empty()) {
                example.label = other->second.label;
            }
        }
    }
}

std::vector<Example> pair_files(const fs::path& source) {
    std::vector<Example> examples;
    std::map<std::pair<std::string, std::string_view>, std::size_t> places;
    for (const auto& file : list_files(source)) {
        const auto name = file.filename().string();
        if (name == "classes.json") {
            continue;
        }
        const auto stem = name.substr(0, extension_start(name));
        const auto split = split_of(file);
        const auto [place, is_new] = places.try_emplace({stem, split}, examples.size());
        auto& example = is_new ? examples.emplace_back(Example{stem, split}) : examples[place->second];
        if (const auto extension = name.substr(stem.size()); extension == ".json") {
            example.label = source / file;
        } else {
            example.image = source / file;
            example.image_extension = extension;
            example.is_for_training = file.native().find("train/") != std::string::npos;
        }
    }
    lend_labels(examples);
    return examples;
}

/// Read apart from the decoding, which would tell a file that can't be opened, as for want of descriptors, only as one
/// that can't be decoded.
cv::Mat read_image(const fs::path& file) {
    std::string bytes;
    try {
        bytes = files::read(file);
    } catch (const std::system_error&) {
        std::throw_with_nested(DatasetError("couldn't read the image " + file.string()));
    }
    auto image = codecs::get().decode_image(bytes);
    if (image.empty()) {
        throw DatasetError("couldn't decode the image " + file.string());
    }
    return image;
}

std::string encode(const cv::Mat& image, const std::string& extension) {
    auto bytes = codecs::get().encode_image(image, extension);
    if (!bytes) {
        throw DatasetError(fmt::format("a box can't be written as a \"{}\" image", extension));
    }
    return std::move(*bytes);
}

std::string on_one_line(std::string_view text) {
    auto line = text::replace_all(text, "\r\n", " ");
    std::ranges::replace_if(
        line, [](char byte) { return byte == '\t' || byte == '\n' || byte == '\r'; }, ' ');
    return line;
}

struct BoxImage {
    std::string bytes;
    std::string text;
};

/// The boxes ahead of a bad one are still written.
struct Cuttings {
    std::vector<BoxImage> box_images;
    /// Boxes without a text, which give no image.
    std::size_t textless_count = 0;
    std::exception_ptr failure;
};

void cut_boxes(const Example& example, Cuttings& cuttings) {
    const auto boxes = operations::get_json_data_from_file(example.label);
    cv::Mat image;
    try {
        for (const auto& box : as_boxes(boxes)) {
            if (json::find(box, "text") == nullptr || json::text_at(box, "text").empty()) {
                ++cuttings.textless_count;
                continue;
            }
            if (image.empty()) {
                image = read_image(example.image);
            }
            cuttings.box_images.push_back(
                {encode(crop(image, box), example.image_extension), on_one_line(json::text_at(box, "text"))});
        }
    } catch (const Error&) {
        rethrow_naming(example.label);
    }
}

Cuttings cut(const Example& example) {
    Cuttings cuttings;
    try {
        if (!example.image.empty() && !example.label.empty()) {
            cut_boxes(example, cuttings);
        }
    } catch (const std::exception&) {
        cuttings.failure = std::current_exception();
    }
    return cuttings;
}

/// Hexadecimal digits of a stem's SHA-256 that stand for the part of it that a shortened name leaves out.
constexpr std::size_t DIGEST_SIZE = 16;

/// The longest start of the UTF-8 `text` that has at most `size` bytes and ends between two characters.
std::string_view start_of(std::string_view text, std::size_t size) {
    auto rest = text;
    while (!rest.empty()) {
        auto after = rest;
        text::take_code_point(after);
        if (text.size() - after.size() > size) {
            break;
        }
        rest = after;
    }
    return text.substr(0, text.size() - rest.size());
}

/// "train" or "eval": box images and their list.
class SplitWriter {
public:
    /// `images`: the names of the images whose boxes it may be given.
    SplitWriter(fs::path folder, std::set<std::string> images)
        : folder_(std::move(folder)),
          labels_(folder_ / "labels.txt", O_WRONLY | O_CREAT | O_TRUNC),
          images_(std::move(images)),
          longest_name_(::pathconf(folder_.c_str(), _PC_NAME_MAX)) {}

    void add(const Example& example, const BoxImage& box_image) {
        const int number = ++box_counts_[example.stem + example.image_extension];
        const auto name = name_of(example, number);
        files::write(folder_ / name, box_image.bytes);
        labels_.write(fmt::format("{}\t {}\n", name, box_image.text));
    }

    void close() { labels_.close(); }

private:
    /// The image's stem, the box's number and the image's extension. Where the file system would refuse that as too
    /// long, the stem is cut short and followed by "~" and the start of its digest, and by a count where even that
    /// is taken: by a name given before, or by the stem of an image of the split, whose boxes may come later.
    std::string name_of(const Example& example, int number) {
        auto name = fmt::format("{}-{}{}", example.stem, number, example.image_extension);
        if (longest_name_ < 0 || std::ssize(name) <= longest_name_) {
            return name;
        }
        const auto digest = files::sha256_of(example.stem).substr(0, DIGEST_SIZE);
        const auto end = fmt::format("-{}{}", number, example.image_extension);
        for (int count = 0;; ++count) {
            const auto mark = count == 0 ? "~" + digest : fmt::format("~{}~{}", digest, count);
            if (std::ssize(mark) + std::ssize(end) > longest_name_) {
                return name;  // No shorter name would do: the write names the file that it can't make.
            }
            const auto room = static_cast<std::size_t>(longest_name_) - mark.size() - end.size();
            const auto stem = std::string(start_of(example.stem, room)) + mark;
            if (!images_.contains(stem + example.image_extension) && shortened_.insert(stem + end).second) {
                return stem + end;
            }
        }
    }

    fs::path folder_;
    files::File labels_;
    std::set<std::string> images_;
    /// In bytes; below 0 where the file system sets no limit.
    long longest_name_;
    /// By the image's name, which "test" and "valid" may both have.
    std::map<std::string, int> box_counts_;
    /// Names that `name_of` has shortened.
    std::set<std::string> shortened_;
};

std::vector<std::string> read_dictionary() {
    const auto contents = files::read(installation::data_folder() / "en_ocr_dict.txt");
    auto lines = text::split(contents, '\n');
    if (lines.back().empty()) {
        lines.pop_back();
    }
    std::vector<std::string> entries;
    entries.reserve(lines.size());
    for (const auto line : lines) {
        entries.emplace_back(line.substr(0, line.find_last_not_of(" \t\r\f\v") + 1));
    }
    return entries;
}

}  // namespace

const std::vector<std::string>& english_dictionary() {
    static const auto entries = read_dictionary();
    return entries;
}

void detail::to_paddle_ocr(const Conversion& conversion) {
    log::info("translating dataset to PaddleOCR format...");
    console::print_space();
    operations::create_folder_if_it_doesnt_exist(conversion.target / "train");
    operations::create_folder_if_it_doesnt_exist(conversion.target / "eval");
    const auto examples = pair_files(conversion.source);
    std::string dictionary;
    for (const auto& entry : english_dictionary()) {
        dictionary += entry + '\n';
    }

    std::set<std::string> train_images;
    std::set<std::string> eval_images;
    for (const auto& example : examples) {
        (example.is_for_training ? train_images : eval_images).insert(example.stem + example.image_extension);
    }
    SplitWriter train(conversion.target / "train", std::move(train_images));
    SplitWriter eval(conversion.target / "eval", std::move(eval_images));
    ProgressBar bar({.total = std::ssize(examples)});
    std::size_t textless_count = 0;
    parallel::in_order(examples, cut, [&](const Example& example, const Cuttings& cuttings) {
        throw_if_stopped(conversion.stop);
        textless_count += cuttings.textless_count;
        for (const auto& box_image : cuttings.box_images) {
            (example.is_for_training ? train : eval).add(example, box_image);
        }
        if (cuttings.failure) {
            std::rethrow_exception(cuttings.failure);
        }
        bar.advance();
    });
    bar.close();
    console::print_space();
    if (textless_count > 0) {
        log::info(textless_count == 1 ? "1 box had no text, and so gave no image"
                                      : fmt::format("{} boxes had no text, and so gave no image", textless_count));
    }

    files::write(conversion.target / "dictionary.txt", dictionary);
    train.close();
    eval.close();
}

}  // namespace orvex::setup
