/*
 * Loads pictures from the media folder and fetches remote ones into it. A URLImage picks its file
 * name when it is built, download fills that file, and the destructor removes it, so the object
 * must live as long as the file is needed.
 */
#include "orvex/vision/image.hpp"

#include <fmt/core.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/base/uuid.hpp"
#include "orvex/io/codecs.hpp"
#include "orvex/loop/thread.hpp"
#include "orvex/transport/http.hpp"
#include "orvex/vision/errors.hpp"
#include "orvex/vision/media.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

constexpr Seconds DOWNLOAD_RETRY_INTERVAL{1};

/// Nothing of the address goes into the name. It needs no extension: a picture's format is told by its contents.
std::string unique_name() {
    return "download-" + make_uuid();
}

}  // namespace

fs::path Image::file() const {
    return media_file(path_);
}

Task<cv::Mat> Image::load() const {
    // The lambda owns copies of both paths, so the work on the other thread doesn't reach into the
    // Image.
    return loop::to_thread([file = file(), path = path_] {
        if (!fs::is_regular_file(file)) {
            throw BadAlgorithmInput(fmt::format("file {} not found.", path));
        }
        auto pixels = codecs::get().read_image(file);
        if (pixels.empty()) {
            throw BadAlgorithmInput(fmt::format("file {} is not an image.", path));
        }
        return pixels;
    });
}

URLImage::URLImage(std::string url) : Image(unique_name()), url_(std::move(url)), file_(file()) {}

URLImage::~URLImage() {
    delete_();
}

Task<> URLImage::download(bool retry) const {
    fs::create_directories(file_.parent_path());
    // Covers every way out of the loop, an exception as well as a cancelled wait, until it is
    // released.
    ScopeExit discard([this] { delete_(); });
    for (int tries = 1;; ++tries) {
        const auto failure = co_await loop::failure_of(
            http::download_file_from_url(url_, file_, {.with_progress_bar = false, .resume = false}));
        if (!failure) {
            break;
        }
        // With retry there are at most three tries and two waits between them; without it the
        // first failure is final.
        if (!retry || tries == MAX_TRIES) {
            // A refusal is about the address, not the network.
            throw Error(fmt::format("couldn't download the image {}: {}", url_, http::cause_of(failure)));
        }
        co_await loop::sleep(DOWNLOAD_RETRY_INTERVAL);
    }
    discard.release();
}

// The error_code overload keeps a failed removal from throwing, which in a noexcept function would
// end the process.
void URLImage::delete_() const noexcept {
    std::error_code ignored;
    fs::remove(file_, ignored);
}

}  // namespace orvex
