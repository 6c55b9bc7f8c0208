// Pulls the dataset that its argument describes, without the real pauses: a process for tests to kill.

#include <span>

#include "orvex/base/log.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/loop/loop.hpp"

int main(int argc, char** argv) try {
    using namespace orvex;
    const std::span arguments(argv, argc);
    loop::set_clock_speed(500);
    setup::DatasetInstaller installer(json::parse(arguments[1]), {.parallel_files_count = std::stoi(arguments[2])});
    loop::run_until_complete(installer.install());
    loop::run_until_complete(installer.wait());
} catch (const std::exception& failure) {
    orvex::log::error(orvex::describe(failure));
    return 1;
}
