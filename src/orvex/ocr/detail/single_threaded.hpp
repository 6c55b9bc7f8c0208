#pragma once

#include <dlfcn.h>

namespace orvex::ocr::detail {

/// While one exists, the OpenMP work that this thread starts stays on it. In work of many small steps, threads gain
/// little on an idle machine, and on a busy one they spin for each other until it takes a hundred times as long.
class SingleThreaded {
    /// The OpenMP runtime is whichever the engines were built with, if any.
    class Override {
    public:
        Override(const char* getter, const char* setter, int value)
            : set_(reinterpret_cast<void (*)(int)>(::dlsym(RTLD_DEFAULT, setter))) {
            if (set_) {
                previous_ = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, getter))();
                set_(value);
            }
        }
        ~Override() {
            if (set_) {
                set_(previous_);
            }
        }

        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        void (*set_)(int);
        int previous_ = 0;
    };

    // OpenBLAS plans its work by the first, and Tesseract ignores all but the second.
    Override threads_{"omp_get_max_threads", "omp_set_num_threads", 1};
    Override levels_{"omp_get_max_active_levels", "omp_set_max_active_levels", 0};
};

}  // namespace orvex::ocr::detail
