#pragma once

#include <cstdint>
#include <string_view>

/// What each fuzz target defines. It catches the errors that bad input is meant to give; any other is a finding.
void fuzz(std::string_view input);

// NOLINTNEXTLINE(misc-definitions-in-headers): each program includes this once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz({reinterpret_cast<const char*>(data), size});
    return 0;
}
