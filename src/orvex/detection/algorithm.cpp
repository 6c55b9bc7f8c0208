/*
 * Translates operations on an algorithm into JSON requests to its container's server. The plain
 * ones go through `call`, which appends the path to the base URL and throws the operation's own
 * error type when the reply holds an "error" key. Video detection and training are handed to the
 * job functions of `orvex::detection`, which open connections of their own. The constructor
 * already talks to the server, since it selects the version there.
 */
#include "orvex/detection/algorithm.hpp"

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/detection/detail/jobs.hpp"

namespace orvex {
namespace {

template <typename Refusal>
[[noreturn]] void refuse(const std::string& message) {
    log::error(message);
    throw Refusal(message);
}

// Builds text such as "a=1, b=2"; the separator is left out while the list is still empty.
std::string list_parameters(const Json& values) {
    std::string list;
    for (const auto& [name, value] : values.items()) {
        list += fmt::format("{}{}={}", list.empty() ? "" : ", ", name, json::to_text(value));
    }
    return list;
}

}  // namespace

ObjectDetectionAlgorithm::ObjectDetectionAlgorithm(std::string field_name, std::string subfield_name,
                                                   std::string algorithm_name, std::string base_url,
                                                   bool cuda_available, std::string container_id,
                                                   const std::string& version)
    : ObjectDetectionAPI(std::move(algorithm_name), version),
      field_name_(std::move(field_name)),
      subfield_name_(std::move(subfield_name)),
      base_url_(std::move(base_url)),
      cuda_available_(cuda_available),
      id_(std::move(container_id)) {
    // Runs in the body because the request needs `base_url_` and the algorithm name, which are set
    // by then. If it throws, no object comes to exist.
    configure_version(version);
}

template <typename Refusal>
Json ObjectDetectionAlgorithm::call(const std::string& path, const std::optional<Json>& body) const {
    auto reply = call_api(base_url_ + path, body);
    if (json::find(reply.data, "error") != nullptr) {
        raise_call_error<Refusal>(reply.data);
    }
    // `reply.data` is a member, so without the move the whole JSON would be copied.
    return std::move(reply.data);
}

void ObjectDetectionAlgorithm::configure_version(const std::string& version) {
    log::info(fmt::format("configuring {} version of {}...", version, algorithm_name()));
    set_version(version);
    call<AlgorithmVersionNotFound>("/set_version", Json{{"version", this->version()}});
}

void ObjectDetectionAlgorithm::set(const Json& inference_config) {
    log::info(fmt::format("configuring {} with the following parameters: {}", algorithm_name(),
                          list_parameters(inference_config)));
    call<AlgorithmConfigError>("/set", Json{{"inference_config", inference_config}});
}

void ObjectDetectionAlgorithm::load_weights(const Json& weights, const std::string& /*tag*/,
                                            const std::string& device) {
    log::info(fmt::format("loading {} weights to {}...", json::to_text(weights), algorithm_name()));
    // The server is told "cuda" for exactly "gpu"; even "cuda" as the argument becomes "cpu".
    call<AlgorithmWeightsLoadError>("/load_weights",
                                    Json{{"weights", weights}, {"device", device == "gpu" ? "cuda" : "cpu"}});
}

void ObjectDetectionAlgorithm::load_weights(const Json& weights, const std::string& device) {
    load_weights(weights, "default", device);
}

void ObjectDetectionAlgorithm::load_weights(const Json& weights) {
    load_weights(weights, "default", "cpu");
}

void ObjectDetectionAlgorithm::to_cpu() {
    device_ = "cpu";
    log::info(fmt::format("sending {} to {}...", algorithm_name(), device_));
    call<AlgorithmToCPUError>("/to_cpu");
    log::info(algorithm_name() + " ready");
}

void ObjectDetectionAlgorithm::to_gpu() {
    // Tested ahead of everything else, so without CUDA `device_` keeps its value and no request is
    // sent.
    if (!cuda_available_) {
        refuse<AlgorithmToGPUError>("cuda is not available in your system.");
    }
    device_ = "gpu";
    log::info(fmt::format("sending {} to {}...", algorithm_name(), device_));
    call<AlgorithmToGPUError>("/to_gpu");
    log::info(algorithm_name() + " ready");
}

void ObjectDetectionAlgorithm::unload() {
    log::info(fmt::format("unloading {} from {}...", algorithm_name(), device_ == "cpu" ? "ram" : "gpu memory"));
    call<AlgorithmUnloadError>("/unload");
    log::info(algorithm_name() + " unloaded");
}

Json ObjectDetectionAlgorithm::detect(const Image& image) {
    // The path travels, not the pixels, so the container must be able to open the image under that
    // path, with backslashes turned into slashes.
    auto detections = call<DetectionError>("/detect", Json{{"image", detection::request_path(image.path())}});
    log::info(fmt::format("{} detected by {}", image.path(), algorithm_name()));
    return detections;
}

FrameStream ObjectDetectionAlgorithm::detect(Video video, const FrameStreamOptions& options) {
    // The stream copies the name it needs and keeps no reference to this object, so it may outlive
    // the algorithm.
    return detection::stream_frames(*this, std::move(video), options);
}

void ObjectDetectionAlgorithm::detect(Video video, const std::string& output, const DrawingOptions& options) {
    // Tested before any connection is made or file created. The comparison is case-sensitive, so
    // "out.AVI" is refused.
    if (!output.ends_with(".avi")) {
        refuse<BadVideoFilename>("the video output file name must have a .avi extension.");
    }
    detection::detect_into_file(*this, std::move(video), output, options);
}

MetricsStream ObjectDetectionAlgorithm::train(const TrainingRequest& request) {
    return detection::stream_metrics(*this, request);
}

}  // namespace orvex
