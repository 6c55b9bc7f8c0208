/*
 * Puts a label file's path in front of a failure's message while keeping the failure's type, and
 * checks that a label file holds a list.
 */
#include "orvex/dataset/detail/layouts.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/vision/crop.hpp"

namespace orvex::setup::detail {

// Call it only inside a catch block: a bare throw with no current exception ends the program.
void rethrow_naming(const std::filesystem::path& file) {
    if (is_out_of_resources(std::current_exception())) {
        throw;  // Nothing to do with the file, and the system's error must stay.
    }
    const auto message = file.string() + ": " + message_of(std::current_exception());
    try {
        throw;
    } catch (const KeyError&) {
        throw KeyError(message);
    } catch (const JsonError&) {
        throw JsonError(message);
    } catch (const EmptyRegionError&) {
        throw EmptyRegionError(message);
    } catch (const DatasetError&) {
        throw DatasetError(message);
    }
}

const Json& as_boxes(const Json& boxes) {
    if (!boxes.is_array()) {
        throw JsonError("a label file must hold a list of boxes");
    }
    return boxes;
}

}  // namespace orvex::setup::detail
