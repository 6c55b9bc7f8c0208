#include "orvex/ocr/detail/runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include "orvex/base/installation.hpp"
#include "orvex/ocr/errors.hpp"

namespace orvex::ocr::detail {
namespace {

const Runtime& open_plug_in() {
    const auto file = installation::library_folder() / "liborvex_ocr_neural.so";
    void* const library = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    void* const entry = library ? ::dlsym(library, "orvex_neural_runtime") : nullptr;
    if (!entry) {
        throw ModelError(fmt::format("cannot open the neural plug-in: {}", ::dlerror()));
    }
    return *reinterpret_cast<decltype(&orvex_neural_runtime)>(entry)();
}

}  // namespace

const Runtime& runtime() {
    static const Runtime& opened = open_plug_in();
    return opened;
}

}  // namespace orvex::ocr::detail
