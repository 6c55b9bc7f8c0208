/*
 * Opens the neural plug-in and reports a failure as a ModelError.
 */
#include "orvex/ocr/detail/runtime.hpp"

#include "orvex/base/installation.hpp"
#include "orvex/ocr/errors.hpp"

namespace orvex::ocr::detail {

const Runtime& runtime() try {
    // If opening throws, the static stays uninitialized and the next call tries again.
    static const Runtime& opened = installation::open_plug_in<Runtime>("ocr_neural");
    return opened;
} catch (const Error& failure) {
    throw ModelError(failure.what());
}

}  // namespace orvex::ocr::detail
