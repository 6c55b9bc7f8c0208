#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// The kernel's figures. Each function throws when its source can't be read.
namespace orvex::system::detail {

/// The CPU's name as the host gives it, and else the machine's architecture.
std::string read_cpu_brand();

/// Nothing where the kernel doesn't tell.
std::optional<int> count_physical_cores();
int count_logical_cpus();

/// In MHz, averaged over the CPUs; zero where the kernel doesn't tell.
struct Frequencies {
    double current = 0;
    double lowest = 0;
    double highest = 0;
};

Frequencies read_cpu_frequencies();

/// In percent, since the previous call or else since the program started.
double take_cpu_usage();

/// In bytes.
struct Memory {
    std::int64_t total = 0;
    std::int64_t available = 0;

    std::int64_t used() const { return total - available; }
    double used_percent() const;
};

Memory read_main_memory();
Memory read_swap();

/// In seconds since the Unix epoch.
std::int64_t read_boot_time();

}  // namespace orvex::system::detail
