/*
 * Gives each kind of algorithm failure a type of its own under Error, so that callers can catch
 * one kind or all of them.
 */
#pragma once

#include "orvex/base/error.hpp"

namespace orvex {

// clang-format off

// Algorithms of any field.
struct AlgorithmVersionNotFound : Error { using Error::Error; };
struct AlgorithmConfigError : Error { using Error::Error; };
struct AlgorithmWeightsLoadError : Error { using Error::Error; };
struct AlgorithmToCPUError : Error { using Error::Error; };
struct AlgorithmToGPUError : Error { using Error::Error; };
struct AlgorithmUnloadError : Error { using Error::Error; };
// Image::load throws it for a file that is missing or can't be decoded.
struct BadAlgorithmInput : Error { using Error::Error; };
struct TrainingError : Error { using Error::Error; };
// A handler for TrainingError catches this too, so one that treats a stop differently must come
// first.
struct TrainingStopped : TrainingError { using TrainingError::TrainingError; };
// Also thrown for a tag with a part that would lead out of its folder.
struct WeightsNotFound : Error { using Error::Error; };
struct BadWeightsTagFormat : Error { using Error::Error; };
struct DatasetNotFound : Error { using Error::Error; };

// Computer vision.
struct BadVideoFilename : Error { using Error::Error; };
struct OCRNotFound : Error { using Error::Error; };
struct GPUNotFound : Error { using Error::Error; };
struct MPSNotFound : Error { using Error::Error; };

// Object detection.
struct DetectionError : Error { using Error::Error; };

// clang-format on

}  // namespace orvex
