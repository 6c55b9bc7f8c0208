// Reads the text of an image, or of the regions that a detector found in it.

#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include "orvex/base/file_descriptor.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/usage.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/ocr/ocr.hpp"
#include "orvex/vision/crop.hpp"

namespace {

using namespace orvex;

// An empty optional means that the option was not given. main relies on this to refuse options
// that don't suit the chosen size, so a default belongs in the help text or the loader, not here.
struct Arguments {
    std::string size = "small";
    ocr::LoadOptions model;
    std::optional<std::string> language;
    std::optional<std::string> detections;
    std::optional<std::string> output;
    std::string image;
};

/// Either form of `read`: `detections` is one list or nothing.
template <typename... Detections>
auto read(const Arguments& arguments, const cv::Mat& image, Detections&... detections) {
    // The models are loaded anew on each call, so run reads the image and the detections first and
    // calls this once.
    const auto reader = ocr::load(arguments.size, arguments.model);
    // std::get throws if the reader is not the small one. main keeps that from happening by
    // refusing --language with any other size.
    if (arguments.language) {
        return std::get<ocr::Small>(reader).read(image, *arguments.language, detections...);
    }
    // std::visit needs one return type from all readers: with an empty pack this calls
    // read(image), with one list read(image, detections).
    return std::visit([&](const auto& any) { return any.read(image, detections...); }, reader);
}

/// OpenCV either keeps an image's transparency or turns it upright. It says nothing of why it read nothing.
cv::Mat load(const std::string& file) {
    // With an error code, status doesn't throw. A file that it can't examine gets another type,
    // passes both tests below and is left to access to report.
    std::error_code unknown;
    const auto kind = std::filesystem::status(file, unknown).type();
    if (kind == std::filesystem::file_type::not_found) {
        throw Error("the image " + file + " doesn't exist");
    }
    if (kind == std::filesystem::file_type::directory) {
        throw Error(file + " is a folder, not an image");
    }
    if (::access(file.c_str(), R_OK) != 0) {
        throw_errno("cannot read the image " + file);
    }
    const auto stored = cv::imread(file, cv::IMREAD_UNCHANGED);
    // Only an 8-bit image with four channels is kept as stored. Anything else is decoded a second
    // time, which applies its orientation and reduces it to 8 bits: a 16-bit image with
    // transparency loses both its depth and its transparency. A failed first read has another type
    // too, so the test for empty covers both reads.
    auto image = stored.type() == CV_8UC4 ? stored : cv::imread(file, cv::IMREAD_ANYCOLOR);
    if (image.empty()) {
        // imread also returns an empty image when it can't open the file, so this comes before the
        // format is blamed.
        check_descriptor_to_spare();
        throw Error("cannot read the image " + file + ": it is not an image in a format that OpenCV reads");
    }
    return image;
}

/// What is wrong with a box is of use only along with the file that holds it.
[[noreturn]] void rethrow_naming_detections(const std::string& file) {
    // Must be called from within a catch block: the exception being handled becomes the nested
    // one, and so the cause of this error.
    std::throw_with_nested(Error("--detections " + file));
}

// A file that can't be read and one that doesn't parse are both reported under the name of the
// option.
Json load_detections(const std::string& file) {
    try {
        return json::parse(files::read(file));
    } catch (const std::exception&) {
        rethrow_naming_detections(file);
    }
}

/// The models take long to load, and the result would be lost after that.
void check_output(const std::filesystem::path& file) {
    // A bare name such as "out.json" has an empty parent, so "." is checked; "results/out.json"
    // gives "results".
    const auto folder = file.parent_path().empty() ? "." : file.parent_path();
    std::error_code unknown;
    // A path that ends in a slash, such as "results/", has an empty filename and counts as a
    // folder even if nothing exists there.
    if (file.filename().empty() || std::filesystem::is_directory(file, unknown)) {
        throw Error("--output " + file.string() + ": it is a folder, not a file");
    }
    if (!std::filesystem::is_directory(folder, unknown)) {
        throw Error("--output " + file.string() + ": there is no folder " + folder.string());
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        throw_errno("--output " + file.string() + ": can't write to " + folder.string());
    }
}

// Checks what is cheap before the models load: the output path, then the image, then the
// detections. The result is held whole in memory and written only at the end, so a failure or
// interrupt during the reading leaves no partial output.
void run(const Arguments& arguments) {
    if (arguments.output) {
        check_output(*arguments.output);
    }
    const auto image = load(arguments.image);
    std::string result;
    if (arguments.detections) {
        auto detections = load_detections(*arguments.detections);
        // Only these three kinds of exception are put down to the detections file. Others, such as
        // a failure to load a model, pass through without its name.
        try {
            result = json::dump(read(arguments, image, detections));
        } catch (const KeyError&) {
            rethrow_naming_detections(*arguments.detections);
        } catch (const JsonError&) {
            rethrow_naming_detections(*arguments.detections);
        } catch (const EmptyRegionError&) {
            rethrow_naming_detections(*arguments.detections);
        }
    } else {
        // Without detections the reader returns plain text, which is used as it is and not dumped
        // as JSON.
        result = read(arguments, image);
    }
    // An empty result still becomes one line: a lone newline.
    if (!result.ends_with('\n')) {
        result += '\n';
    }

    // One that came after the engine last asked for it must still keep a part from passing for the whole.
    interrupt::check();
    if (arguments.output) {
        files::replace(*arguments.output, result);
    } else if (std::fwrite(result.data(), 1, result.size(), stdout) != result.size() || std::fflush(stdout) != 0) {
        throw_errno("standard output");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // OpenCV's parallel loops may fail to start a thread on one of their own, where nothing could catch it.
    log::end_uncaught_failures_with_a_line();
    Arguments arguments;
    CLI::App parser("Prints the text of an image, or its detections with the text of each.", "read-text");
    parser.add_option("--size", arguments.size, "The reader: small (default), medium or large")
        ->check(CLI::IsMember({"small", "medium", "large"}));
    parser
        .add_option("--model-type", arguments.model.model_type, "Large reader: printed (default), handwritten or str")
        ->check(CLI::IsMember({"printed", "handwritten", "str"}));
    parser
        .add_option("--accuracy", arguments.model.accuracy,
                    "Large reader: base (default; medium for str, which has no base), medium or best")
        ->check(CLI::IsMember({"base", "medium", "best"}));
    parser.add_option("--language", arguments.language, "Small reader: a Tesseract language code (default: eng)")
        ->check(usage::check_present);
    parser.add_option("--detections", arguments.detections, "A JSON list of boxes with x, y, width and height")
        ->check(usage::check_present);
    parser.add_option("--output", arguments.output, "Write to this file instead")->check(usage::check_present);
    parser.add_option("image", arguments.image, "An image file")->required()->check(usage::check_present);
    try {
        parser.parse(argc, argv);
        // A ValidationError is a ParseError, so these checks end in the same handler, with the
        // same exit status, as the parser's own.
        if (arguments.language && arguments.size != "small") {
            throw CLI::ValidationError("--language", "only the small reader takes a language");
        }
        // The size defaults to small, so giving --accuracy without --size is refused as well.
        for (const auto& [option, given] : {std::pair{"--model-type", arguments.model.model_type.has_value()},
                                            std::pair{"--accuracy", arguments.model.accuracy.has_value()}}) {
            if (given && arguments.size != "large") {
                throw CLI::ValidationError(option, "only the large reader takes it");
            }
        }
        if (arguments.model.model_type == "str" && arguments.model.accuracy == "base") {
            throw CLI::ValidationError("--accuracy", "the scene-text model, str, has no base accuracy");
        }
        // Comes after the test for "base", so only an accuracy that was left out is filled in. For
        // the other model types it stays empty and the choice is left to the loader.
        if (arguments.model.model_type == "str" && !arguments.model.accuracy) {
            arguments.model.accuracy = "medium";
        }
        const interrupt::Scope interrupts;
        run(arguments);
        return 0;
    } catch (const CLI::ParseError& outcome) {
        // A request for help also arrives as a ParseError, for which exit returns 0. Its various
        // codes for real mistakes are all turned into 2.
        return parser.exit(outcome) == 0 ? 0 : 2;
    } catch (...) {
        if (is_interrupt(std::current_exception())) {
            log::error("the reading was interrupted: nothing was written");
            return interrupt::exit_status();
        }
        log::error(explain(std::current_exception()));
        return 1;
    }
}
