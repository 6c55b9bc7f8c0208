/*
 * Turns what happens in a worker into named events and passes them to the emitter in sio_; with
 * redis_emitter they are written as text and published on EVENT_CHANNEL, where TaskClient hears
 * them.
 */
#include "orvex/worker/websocket_logger.hpp"

#include "orvex/base/text.hpp"

namespace orvex {

Emitter redis_emitter(redis::Address address) {
    // std::function needs a copyable target, so the client sits behind a shared pointer, and
    // copies of the emitter share that one client.
    return [client = std::make_shared<redis::Client>(std::move(address))](const messages::SocketEvent& event) {
        client->command({"PUBLISH", messages::EVENT_CHANNEL, messages::write(event)});
    };
}

void ObjectDetectionWebsocketLogger::log_metrics(Json record) {
    sio_({"new_metrics", std::move(record)});
}

void ObjectDetectionWebsocketLogger::error(const std::string& message) {
    sio_({"error_ocurred", Json(text::to_valid_utf8(message))});
}

void ObjectDetectionWebsocketLogger::finished_training() {
    sio_({"finished_training"});
}

void ObjectDetectionWebsocketLogger::video_loaded() {
    sio_({"video_loaded"});
}

void ObjectDetectionWebsocketLogger::detected(Json detections) {
    sio_({"detected", std::move(detections)});
}

void ObjectDetectionWebsocketLogger::video_ended() {
    sio_({"video_ended"});
}

void ObjectDetectionWebsocketLogger::video_exhausted() {
    sio_({"video_exhausted"});
}

}  // namespace orvex
