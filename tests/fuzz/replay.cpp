// Stands in for libFuzzer's main: gives a target every file of a folder, once.

#include <cstdio>

#include "orvex/io/files.hpp"

void fuzz(std::string_view input);

int main(int argc, char** argv) {
    if (argc != 2 || std::filesystem::is_empty(argv[1])) {
        std::puts("expected a folder of inputs");
        return 2;
    }
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        std::puts(entry.path().c_str());
        std::fflush(stdout);
        fuzz(orvex::files::read(entry.path()));
    }
}
