#pragma once

#include "orvex/base/error.hpp"

namespace orvex {

// clang-format off
/// The record store can't be read or written. Its own failure is nested.
struct RecordStoreError : Error { using Error::Error; };

struct AccountDoesNotExist : Error { using Error::Error; };
struct AlgorithmDoesNotExist : Error { using Error::Error; };

/// The one error for duplicates, raised for accounts too.
struct AlgorithmAlreadyExists : Error { using Error::Error; };
// clang-format on

}  // namespace orvex
