#include "command.hpp"

#include <cstdio>

namespace orvex::cli {

void print_result(const std::string& line) {
    if (std::puts(line.c_str()) == EOF || std::fflush(stdout) == EOF) {
        throw_errno("standard output");
    }
}

void print_record(const Json& record) {
    print_result(json::dump(record, 2));
}

}  // namespace orvex::cli
