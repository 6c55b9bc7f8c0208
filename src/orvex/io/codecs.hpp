#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

/// Image and video files, through OpenCV. Its codecs need some two hundred libraries, whose loading takes longer than
/// most commands do, so they sit in a plug-in that the first use opens. Any thread may call.
namespace orvex::codecs {

/// An open video. It ends with the last frame that can be grabbed, whatever count the file declares.
class VideoInput {
public:
    virtual ~VideoInput() = default;

    /// Moves on to the next frame; false at the end.
    virtual bool grab() = 0;

    /// The grabbed frame in 8-bit BGR, or an empty one when it can't be had.
    virtual cv::Mat retrieve() = 0;

    virtual cv::Size frame_size() const = 0;

    /// Zero when the file doesn't say.
    virtual double frames_per_second() const = 0;
};

/// A Motion JPEG file that is finished on destruction. It reports no failure, not even a full disk.
class VideoOutput {
public:
    virtual ~VideoOutput() = default;

    virtual void write(const cv::Mat& frame) = 0;
};

class Codecs {
public:
    virtual ~Codecs() = default;

    /// The upright image in 8-bit BGR, or an empty one when the file can't be decoded.
    virtual cv::Mat read_image(const std::filesystem::path& file) const = 0;

    /// As `read_image`, of the bytes of a file, which the caller has read and so knows why it couldn't.
    virtual cv::Mat decode_image(std::string_view bytes) const = 0;

    /// The bytes of a file with this extension, such as ".jpg". Nothing when the image can't be written so.
    virtual std::optional<std::string> encode_image(const cv::Mat& image, const std::string& extension) const = 0;

    /// Null when the file can't be opened. Without `decode`, frames can only be counted, which is then quick.
    virtual std::unique_ptr<VideoInput> open_video(const std::filesystem::path& file, bool decode) const = 0;

    /// Null when the file can't be created.
    virtual std::unique_ptr<VideoOutput> create_video(const std::filesystem::path& file, double frames_per_second,
                                                      cv::Size frame_size) const = 0;
};

/// Throws Error when the plug-in can't be opened.
const Codecs& get();

}  // namespace orvex::codecs
