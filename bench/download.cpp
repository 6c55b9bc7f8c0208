/*
 * Runs one download to completion from the command line, with the progress bar and resuming turned
 * off.
 */
#include <cstdio>

#include "orvex/loop/loop.hpp"
#include "orvex/transport/http.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: download_bench URL DESTINATION\n", stderr);
        return 2;
    }
    orvex::loop::run_until_complete(
        orvex::http::download_file_from_url(argv[1], argv[2], {.with_progress_bar = false, .resume = false}));
}
