/*
 * Resizes 8-bit images in fixed-point arithmetic and turns them into planes of floats.
 * `resample_height` only ever changes the number of rows, and `resample` transposes the image to
 * use it for the width too. For each output row, `taps_for` gives the first input row and the
 * weights from there on.
 */
#include "orvex/ocr/detail/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/core.hpp>

namespace orvex::ocr::detail {
namespace {

/// Weights are fixed-point numbers with this many bits after the point.
constexpr int PRECISION = 22;

double triangle(double x) {
    return std::max(1 - std::abs(x), 0.0);
}

double keys_cubic(double x) {
    constexpr double A = -0.5;
    x = std::abs(x);
    return x < 1 ? ((A + 2) * x - (A + 3)) * x * x + 1 : x < 2 ? (((x - 5) * x + 8) * x - 4) * A : 0;
}

/// The inputs that make one output.
struct Taps {
    int first = 0;
    std::vector<int> weights;
};

// From 8 rows to 4, bilinear, output 1 has its centre at 3 and a radius of 2. It takes inputs 1 to
// 4, with weights 0.125, 0.375, 0.375 and 0.125.
Taps taps_for(int output, int input_length, int output_length, Resampling filter) {
    const double scale = static_cast<double>(input_length) / output_length;
    // Shrinking widens the filter so that it covers every input; enlarging leaves it at its own
    // width.
    const double stretch = std::max(scale, 1.0);
    const double radius = filter == Resampling::bicubic ? 2 * stretch : stretch;
    const double centre = (output + 0.5) * scale;
    const int first = std::max(static_cast<int>(std::trunc(centre - radius + 0.5)), 0);
    const int end = std::min(static_cast<int>(std::trunc(centre + radius + 0.5)), input_length);

    std::vector<double> weights;
    for (int input = first; input < end; ++input) {
        const double x = (input - centre + 0.5) * (1 / stretch);
        weights.push_back(filter == Resampling::bicubic ? keys_cubic(x) : triangle(x));
    }
    // Dividing by the sum keeps the brightness where the edge of the image cuts the filter short.
    const double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
    Taps taps{.first = first};
    for (const double weight : weights) {
        taps.weights.push_back(static_cast<int>(std::lround(weight / sum * (1 << PRECISION))));
    }
    return taps;
}

cv::Mat resample_height(const cv::Mat& image, int height, Resampling filter) {
    if (image.rows == height) {
        return image;
    }
    cv::Mat result(height, image.cols, image.type());
    std::vector<int> sums(image.cols * image.elemSize());
    for (int y = 0; y < height; ++y) {
        // Starting from a half makes the shift below round to nearest. An int has room, as 255 *
        // 2^22 is about half its range.
        std::ranges::fill(sums, 1 << (PRECISION - 1));
        auto [row, weights] = taps_for(y, image.rows, height, filter);
        for (const int weight : weights) {
            std::transform(sums.begin(), sums.end(), image.ptr(row++), sums.begin(),
                           [weight](int sum, uchar value) { return sum + value * weight; });
        }
        // Bicubic weights can be negative, so a sum may fall outside 0 to 255 and is clipped.
        std::ranges::transform(sums, result.ptr(y), [](int sum) { return cv::saturate_cast<uchar>(sum >> PRECISION); });
    }
    return result;
}

}  // namespace

Array to_planes(const cv::Mat& image, const Normalization& normalization) {
    Array planes{.shape = {1, 3, image.rows, image.cols}, .values = std::vector<float>(3 * image.total())};
    cv::Mat channel;
    for (int i = 0; i < 3; ++i) {
        const double deviation = normalization.deviation[i];
        // Only a header over the vector's memory. Its size and type already match what `convertTo`
        // writes, so the result lands in `planes`.
        cv::Mat plane(image.size(), CV_32F, &planes.values[i * image.total()]);
        cv::extractChannel(image, channel, i);
        // The formula multiplied out. By default 0 becomes -1 and 255 becomes 1.
        channel.convertTo(plane, CV_32F, normalization.scale / deviation, -normalization.mean[i] / deviation);
    }
    return planes;
}

cv::Mat resample(const cv::Mat& image, cv::Size size, Resampling filter) {
    // The width goes first: each pass rounds, so the order shows.
    return resample_height(resample_height(image.t(), size.width, filter).t(), size.height, filter);
}

}  // namespace orvex::ocr::detail
