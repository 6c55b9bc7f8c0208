#pragma once

#include <functional>
#include <string>

#include "orvex/vision/algorithm_object.hpp"
#include "orvex/worker/messages.hpp"
#include "orvex/worker/redis.hpp"

namespace orvex {

/// Sends an event to the clients of the container's event socket. Any thread may call; throws when it can't.
using Emitter = std::function<void(const messages::SocketEvent&)>;

/// Publishes on the Redis channel that the container's server relays.
Emitter redis_emitter(redis::Address address);

/// The events of a worker, one call each.
class ObjectDetectionWebsocketLogger final : public AlgorithmLogger {
public:
    explicit ObjectDetectionWebsocketLogger(Emitter sio) : sio_(std::move(sio)) {}

    void log_metrics(Json record) override;
    void error(const std::string& message) override;

    void finished_training();
    void video_loaded();
    void detected(Json detections);
    void video_ended();
    /// A paced detection has passed its last frame.
    void video_exhausted();

private:
    Emitter sio_;
};

}  // namespace orvex
