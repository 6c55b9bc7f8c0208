#include "orvex/base/installation.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <dlfcn.h>

#include "orvex/base/error.hpp"

namespace orvex::installation {
namespace {

std::filesystem::path locate_this_library() {
    Dl_info library{};
    ::dladdr(reinterpret_cast<const void*>(&locate_this_library), &library);
    return std::filesystem::weakly_canonical(library.dli_fname);
}

// The loader may report a relative path, which must be resolved before anybody changes the working folder.
const std::filesystem::path THIS_LIBRARY = locate_this_library();

}  // namespace

std::filesystem::path library_folder() {
    return THIS_LIBRARY.parent_path();
}

std::filesystem::path data_folder() {
    return library_folder().parent_path() / "share" / "orvex";
}

void* find_plug_in_entry(const std::string& name) {
    const auto file = library_folder() / ("liborvex_" + name + ".so");
    void* const library = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    void* const entry = library != nullptr ? ::dlsym(library, ("orvex_" + name).c_str()) : nullptr;
    if (entry == nullptr) {
        const std::string why = ::dlerror();
        const Error failure("couldn't open the plug-in " + name + ": " + why);
        // The loader tells the system's error only in its text, and other threads may have closed descriptors since,
        // so that asking for one now would not tell. A want of descriptors must be known by its code, to be named.
        for (const int code : {EMFILE, ENFILE}) {
            if (why.ends_with(std::string(": ") + std::strerror(code))) {
                throw_with_cause(failure,
                                 std::make_exception_ptr(std::system_error(code, std::generic_category(), "open")));
            }
        }
        throw failure;
    }
    return entry;
}

}  // namespace orvex::installation
