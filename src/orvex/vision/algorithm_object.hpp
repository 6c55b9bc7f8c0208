#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvex/base/json.hpp"

namespace cv {
class Mat;
}

namespace orvex {

class Image;

/// Where an algorithm's own code reports while it trains. Called from whichever thread runs that code.
class AlgorithmLogger {
public:
    virtual ~AlgorithmLogger() = default;

    virtual void log_metrics(Json record) = 0;
    virtual void error(const std::string& message) = 0;

    /// The values that the logger was built with, which the algorithm can read as its attributes.
    virtual Json attributes() const { return Json::object(); }
};

struct TrainingRequest {
    Json dataset;
    Json experiment;
    Json hyperparameters = Json::object();
    Json weights = "";
    Json kwargs = Json::object();
};

/// What an algorithm offers wherever it runs. Every operation blocks, and throws when it fails.
class AlgorithmObject {
public:
    virtual ~AlgorithmObject() = default;

    virtual void set(const Json& inference_config) = 0;
    virtual void load_weights(const Json& weights, const std::string& device) = 0;
    virtual void to_cpu() = 0;
    virtual void to_gpu() = 0;
    virtual void unload() = 0;
};

/// An algorithm whose own code runs in this process. Any thread may call.
class RawCodeAlgorithm : public AlgorithmObject {
public:
    virtual void set_logger(std::shared_ptr<AlgorithmLogger> logger) = 0;
    virtual void set_version(const std::string& version) = 0;
    virtual std::filesystem::path get_code_path() const = 0;

    /// `image` is 8-bit BGR.
    virtual Json detect(const cv::Mat& image) = 0;

    /// Returns when the training is over; the metrics go to the logger. Throws TrainingStopped, which is no failure of
    /// the algorithm, when `unload` has cut it short.
    virtual void train(const TrainingRequest& request) = 0;
};

/// Each call blocks for the next metrics record, and returns nothing once the training has finished.
using MetricsStream = std::function<std::optional<Json>()>;

/// An algorithm that runs in a container, which reads images from the media folder by itself.
class ContainerAlgorithm : public AlgorithmObject {
public:
    virtual Json detect(const Image& image) = 0;

    /// Returns once the training has been asked for.
    virtual MetricsStream train(const TrainingRequest& request) = 0;
};

}  // namespace orvex
