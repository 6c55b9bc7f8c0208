#pragma once

#include "orvex/data/algorithms.hpp"
#include "orvex/io/shelve.hpp"

/// The algorithms' usage counters, filed by field, subfield and name. For one thread at a time.
namespace orvex::usage {

/// The process's usage store, opened on first use and closed at exit. Null when it can't be opened; the next call
/// then tries again.
Shelve* get_shelve();

/// Enters the algorithm with zeroed counters, unless it is there already.
void get_usage_from_shelve(const algorithms::Algorithm& algorithm);

}  // namespace orvex::usage
