/*
 * Carries out the control, detection and training tasks of a Worker. Two flags keep the order:
 * load_weights comes first, then to_cpu or to_gpu, then detect, and unload leads back to the
 * start. The control tasks hold control_mutex_ throughout, so a check of the flags and the step
 * that follows it aren't split by another task. algorithm_mutex_ covers just the pointer, so
 * detect and train_task can run beside them.
 */
#include "orvex/worker/tasks.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/codecs.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/paths.hpp"

namespace orvex::tasks {
namespace {

Json ok() {
    return {{"status", "ok"}};
}

// An exception's text may hold any bytes, while JSON text has to be UTF-8.
Json error(std::string_view message) {
    return {{"error", text::to_valid_utf8(message)}};
}

// Steps that set a flag do so after the algorithm's call has returned, so one that throws leaves
// the flags as they were.
Json guarded(std::invocable auto steps) {
    try {
        return steps();
    } catch (const std::exception& failure) {
        return error(failure.what());
    }
}

}  // namespace

std::string configured_inputs_folder() {
    return settings::get("INPUTS_FOLDER", "/inputs/");
}

// The folder ends in a slash from here on, so paths can simply be appended: "/data" becomes
// "/data/", and "/data/" stays.
Worker::Worker(Emitter sio, std::string inputs_folder)
    : logger_(std::make_shared<ObjectDetectionWebsocketLogger>(std::move(sio))),
      inputs_folder_(inputs_folder.ends_with('/') ? std::move(inputs_folder) : inputs_folder + '/') {}

void Worker::deploy(std::shared_ptr<RawCodeAlgorithm> algorithm) {
    {
        // The lock ends before set_logger, so the algorithm's own code doesn't run under it.
        const std::lock_guard lock(algorithm_mutex_);
        algorithm_ = algorithm;
    }
    algorithm->set_logger(logger_);
}

Json Worker::set_version_task(const std::string& version) {
    const std::lock_guard lock(control_mutex_);
    return guarded([&] {
        algorithm()->set_version(version);
        return ok();
    });
}

Json Worker::set(const Json& inference_config) {
    const std::lock_guard lock(control_mutex_);
    return guarded([&] {
        algorithm()->set(inference_config);
        return ok();
    });
}

Json Worker::load_weights(const Json& weights, const std::string& device) {
    const std::lock_guard lock(control_mutex_);
    if (loaded_weights_) {
        return error("you have to unload the algorithm before loading weights to it again.");
    }
    return guarded([&] {
        algorithm()->load_weights(weights, device);
        loaded_weights_ = true;
        return ok();
    });
}

Json Worker::to_cpu() {
    return place("cpu", &AlgorithmObject::to_cpu);
}

Json Worker::to_gpu() {
    return place("gpu", &AlgorithmObject::to_gpu);
}

Json Worker::place(std::string_view device, void (AlgorithmObject::*operation)()) {
    const std::lock_guard lock(control_mutex_);
    if (loaded_) {
        return error(fmt::format("you have to unload the algorithm before sending it to {}.", device));
    }
    if (!loaded_weights_) {
        return error(fmt::format("you have to load weights before sending the algorithm to the {}.", device));
    }
    return guarded([&] {
        std::invoke(operation, algorithm());
        loaded_ = true;
        return ok();
    });
}

Json Worker::unload() {
    const std::lock_guard lock(control_mutex_);
    if (!loaded_) {
        return error("you have to load the algorithm before unloading it.");
    }
    try {
        algorithm()->unload();
    } catch (...) {
        // The flags stay set, so unload can be tried again.
        return error("couldn't unload algorithm.");
    }
    loaded_ = false;
    loaded_weights_ = false;
    return ok();
}

Json Worker::detect(const std::string& image_path) {
    if (!loaded_) {
        return error(NOT_PLACED);
    }
    // An empty image stands for a path outside the folder, a missing file, or one that read_image
    // gives back empty.
    const auto image = is_input(image_path) ? codecs::get().read_image(inputs_folder_ + image_path) : cv::Mat();
    if (image.empty()) {
        // The path alone, as the caller gave it, leaves a host that sets no inputs folder guessing where it was looked
        // for.
        return error(fmt::format("file {} not found. It was looked for in {} (ORVEX_INPUTS_FOLDER)", image_path,
                                 inputs_folder_));
    }
    return guarded([&] { return algorithm()->detect(image); });
}

Json Worker::train_task(const TrainingRequest& request) {
    algorithm()->train(request);
    logger_->finished_training();
    return ok();
}

Json Worker::alive() {
    return {{"status", "alive"}};
}

// The copy is made under the lock, so a caller keeps its algorithm alive even when deploy installs
// another meanwhile.
std::shared_ptr<RawCodeAlgorithm> Worker::algorithm() const {
    const std::lock_guard lock(algorithm_mutex_);
    if (!algorithm_) {
        throw Error("no algorithm has been deployed.");
    }
    return algorithm_;
}

// For "//a/b.png" the first other character is at 2, which leaves "a/b.png". For slashes alone
// nothing is found, and min cuts the huge npos down to the length, leaving an empty path.
bool Worker::is_input(std::string_view path) const {
    // Joined as text, a path stays below the folder even if it begins with slashes.
    path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
    return paths::stays_inside(path) && io_info::file_exists(inputs_folder_ + std::string(path));
}

}  // namespace orvex::tasks
