#pragma once

#include <functional>
#include <optional>
#include <string>

#include "orvex/vision/algorithm_object.hpp"
#include "orvex/vision/errors.hpp"
#include "orvex/vision/image.hpp"
#include "orvex/vision/object_detection_api.hpp"
#include "orvex/vision/video.hpp"

namespace orvex {

struct FrameStreamOptions {
    /// The worker is paused while more frames' detections than this wait for the consumer.
    int max_buffer_size = 150;
    bool draw_detections = false;
    double alpha = DEFAULT_ALPHA;
};

/// Each call blocks for the next frame, and returns nothing after the last. After a worker's error, a lost connection
/// or a worker whose copy of the video has fewer frames, it hands out the frames that have arrived and then throws
/// DetectionError. A worker that doesn't report its last frame leaves it waiting then. Dropping it ends the job.
using FrameStream = std::function<std::optional<DetectedFrame>()>;

/// Drives the server of one algorithm container. Every operation blocks, and on the main thread notices the
/// interrupt. A refusal by the container is thrown as the operation's own error; a container that can't be reached,
/// as the network's. The container tells its events to all clients alike, so run one video or training at a time.
class ObjectDetectionAlgorithm : public ContainerAlgorithm, public ObjectDetectionAPI {
public:
    /// Selects `version` in the container. Throws AlgorithmVersionNotFound.
    ObjectDetectionAlgorithm(std::string field_name, std::string subfield_name, std::string algorithm_name,
                             std::string base_url, bool cuda_available, std::string container_id,
                             const std::string& version = "default");

    const std::string& field_name() const { return field_name_; }
    const std::string& subfield_name() const { return subfield_name_; }
    const std::string& base_url() const { return base_url_; }
    bool cuda_available() const { return cuda_available_; }
    const std::string& id() const { return id_; }

    /// The placement that was last asked for, granted or not: "cpu" or "gpu".
    const std::string& device() const { return device_; }

    /// Throws AlgorithmConfigError.
    void set(const Json& inference_config) override;

    /// Any `device` but "gpu" means the CPU, and `tag` has no effect. Throws AlgorithmWeightsLoadError.
    void load_weights(const Json& weights, const std::string& tag, const std::string& device);
    void load_weights(const Json& weights, const std::string& device) override;
    void load_weights(const Json& weights);

    /// These throw AlgorithmToCPUError, AlgorithmToGPUError and AlgorithmUnloadError.
    void to_cpu() override;
    void to_gpu() override;
    void unload() override;

    /// Throws DetectionError.
    Json detect(const Image& image) override;

    /// Returns once the worker has loaded the video. Throws DetectionError.
    FrameStream detect(Video video, const FrameStreamOptions& options = {});

    /// Draws the detections into the file `output`, whose name must end in ".avi". On the main thread, SIGINT ends
    /// the job early and is no failure, unless an `interrupt::Scope` is in force: it then throws KeyboardInterrupt, as
    /// SIGTERM does. Throws BadVideoFilename, VideoError and DetectionError; the frames written until then make a
    /// valid file.
    void detect(Video video, const std::string& output, const DrawingOptions& options = {});

    /// After a worker's error or a lost connection, the stream hands out the records that have arrived and then
    /// throws TrainingError. Dropping it disconnects, and the training goes on.
    MetricsStream train(const TrainingRequest& request) override;

private:
    template <typename Refusal>
    Json call(const std::string& path, const std::optional<Json>& body = std::nullopt) const;

    void configure_version(const std::string& version);

    std::string field_name_;
    std::string subfield_name_;
    std::string base_url_;
    bool cuda_available_;
    std::string device_ = "cpu";
    std::string id_;
};

}  // namespace orvex
