#pragma once

#include <string>

/// The words of the session protocol, shared with the platform. Each stands for its own name.
namespace orvex::constants {

// Subfields.
inline const std::string OBJECT_DETECTION = "OBJECT_DETECTION";
inline const std::string OCR = "OCR";

// Namespaces.
inline const std::string INFERENCE_SESSION = "INFERENCE_SESSION";
inline const std::string TRAINING_SESSION = "TRAINING_SESSION";
inline const std::string NOTIFICATION = "NOTIFICATION";

// Commands.
inline const std::string START = "START";
inline const std::string STOP = "STOP";
inline const std::string DOWNLOAD_IMAGE = "DOWNLOAD_IMAGE";
inline const std::string DETECT_IMAGE = "DETECT_IMAGE";

// Kinds of envelopes and notices.
inline const std::string STATUS = "STATUS";
inline const std::string CONFLICT = "CONFLICT";
inline const std::string DOWNLOAD_PROGRESS = "DOWNLOAD_PROGRESS";
inline const std::string METRICS_UPDATE = "METRICS_UPDATE";
inline const std::string RESPONSE = "RESPONSE";
inline const std::string OUT_OF_MEMORY = "OUT_OF_MEMORY";

// Types of notifications.
inline const std::string SUCCESS = "SUCCESS";
inline const std::string WARNING = "WARNING";
inline const std::string ERROR = "ERROR";

// Answers to a start.
inline const std::string READY = "READY";
inline const std::string ANOTHER_SESSION_RUNNING = "ANOTHER_SESSION_RUNNING";

// Statuses of an inference session.
inline const std::string LOADING_ALGORITHM = "LOADING_ALGORITHM";
inline const std::string ALGORITHM_LOADED = "ALGORITHM_LOADED";
inline const std::string LOADING_WEIGHTS = "LOADING_WEIGHTS";
inline const std::string WEIGHTS_LOADED = "WEIGHTS_LOADED";
inline const std::string SENDING_ALGORITHM_TO_CPU = "SENDING_ALGORITHM_TO_CPU";
inline const std::string ALGORITHM_SENT_TO_CPU = "ALGORITHM_SENT_TO_CPU";
inline const std::string SENDING_ALGORITHM_TO_GPU = "SENDING_ALGORITHM_TO_GPU";
inline const std::string ALGORITHM_SENT_TO_GPU = "ALGORITHM_SENT_TO_GPU";
inline const std::string QUEUED = "QUEUED";
inline const std::string IMAGE_DOWNLOADED = "IMAGE_DOWNLOADED";
inline const std::string ENDED = "ENDED";

// Types of responses.
inline const std::string IMAGE_DETECTED = "IMAGE_DETECTED";

// Statuses of a dataset's preparation.
inline const std::string PULLING_DATASET = "PULLING_DATASET";
inline const std::string DATASET_PULLED = "DATASET_PULLED";
inline const std::string TRANSLATING_DATASET = "TRANSLATING_DATASET";
inline const std::string DATASET_TRANSLATED = "DATASET_TRANSLATED";

}  // namespace orvex::constants
