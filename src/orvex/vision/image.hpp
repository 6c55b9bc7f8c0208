#pragma once

#include <filesystem>
#include <string>

#include <opencv2/core/mat.hpp>

#include "orvex/loop/task.hpp"

namespace orvex {

/// A picture in the media folder.
class Image {
public:
    explicit Image(std::string path) : path_(std::move(path)) {}
    virtual ~Image() = default;

    Image(const Image&) = default;
    Image& operator=(const Image&) = default;

    /// Relative to the media folder, which is how an algorithm's container is told of it.
    const std::string& path() const { return path_; }

    /// Where it is on this machine.
    std::filesystem::path file() const;

    /// Its pixels as 8-bit BGR, decoded off the loop. Throws BadAlgorithmInput when the file is missing or no picture.
    Task<cv::Mat> load() const;

private:
    std::string path_;
};

/// A picture at an address. It is kept in the media folder under a name of its own, from `download` until `delete_`
/// or the object's end.
class URLImage : public Image {
public:
    /// How often `download` tries when it is asked to retry.
    static constexpr int MAX_TRIES = 3;

    /// Fetches nothing yet.
    explicit URLImage(std::string url);
    ~URLImage() override;

    URLImage(const URLImage&) = delete;
    URLImage& operator=(const URLImage&) = delete;

    const std::string& url() const { return url_; }

    /// Throws an Error that names the address and tells why. A failure or a cancellation leaves no file.
    Task<> download(bool retry = false) const;

    /// Harmless when there is no file.
    void delete_() const noexcept;

private:
    std::string url_;
    /// The setting may change, and only the file that was written may be deleted.
    std::filesystem::path file_;
};

}  // namespace orvex
