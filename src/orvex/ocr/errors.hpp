#pragma once

#include "orvex/base/error.hpp"

namespace orvex::ocr {

/// An image could not be read: it is empty or of the wrong kind, the language is missing, or the engine failed.
struct ReadError : Error {
    using Error::Error;
};

/// A model can't be had, or one of its files is damaged or asks for something that we don't do.
struct ModelError : Error {
    using Error::Error;
};

}  // namespace orvex::ocr
