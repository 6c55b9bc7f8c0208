/*
 * Opens the plug-in on first use; a failed opening is retried on the next call.
 */
#include "orvex/io/codecs.hpp"

#include "orvex/base/installation.hpp"

namespace orvex::codecs {

const Codecs& get() {
    static const Codecs& opened = installation::open_plug_in<Codecs>("codecs");
    return opened;
}

}  // namespace orvex::codecs
