#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "orvex/io/codecs.hpp"

namespace orvex::codecs {
namespace {

namespace fs = std::filesystem;

// Videos get one back end and an absolute path, so that no name is taken for an address, a device or a pipeline.

struct Capture : VideoInput {
    bool grab() override { return capture.grab(); }

    cv::Mat retrieve() override {
        cv::Mat frame;
        return capture.retrieve(frame) ? frame : cv::Mat();
    }

    cv::Size frame_size() const override {
        return {static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT))};
    }

    double frames_per_second() const override { return capture.get(cv::CAP_PROP_FPS); }

    cv::VideoCapture capture;
};

struct Writer : VideoOutput {
    void write(const cv::Mat& frame) override { writer.write(frame); }

    cv::VideoWriter writer;
};

struct OpenCvCodecs : Codecs {
    cv::Mat read_image(const fs::path& file) const override {
        try {
            return cv::imread(file);
        } catch (const cv::Exception&) {
            return {};  // Most bad files give an empty image; those that claim an absurd size throw.
        }
    }

    cv::Mat decode_image(std::string_view bytes) const override {
        try {
            // Only read: the cast lets a read-only buffer in.
            const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
            return cv::imdecode(encoded, cv::IMREAD_COLOR);
        } catch (const cv::Exception&) {
            return {};
        }
    }

    std::optional<std::string> encode_image(const cv::Mat& image, const std::string& extension) const override {
        std::vector<uchar> bytes;
        if (!cv::haveImageWriter(extension) || !cv::imencode(extension, image, bytes)) {
            return std::nullopt;
        }
        return std::string(bytes.begin(), bytes.end());
    }

    std::unique_ptr<VideoInput> open_video(const fs::path& file, bool decode) const override {
        constexpr int UNDECODED = -1;
        const auto settings = decode ? std::vector<int>() : std::vector<int>{cv::CAP_PROP_FORMAT, UNDECODED};
        auto input = std::make_unique<Capture>();
        return input->capture.open(fs::absolute(file), cv::CAP_FFMPEG, settings) ? std::move(input) : nullptr;
    }

    std::unique_ptr<VideoOutput> create_video(const fs::path& file, double frames_per_second,
                                              cv::Size frame_size) const override {
        auto output = std::make_unique<Writer>();
        const bool opened =
            output->writer.open(fs::absolute(file), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                                frames_per_second, frame_size);
        return opened ? std::move(output) : nullptr;
    }
};

}  // namespace

extern "C" const Codecs* orvex_codecs() {
    // Never destroyed: threads may still read images while the process exits.
    static const auto* const codecs = new OpenCvCodecs;
    return codecs;
}

}  // namespace orvex::codecs
