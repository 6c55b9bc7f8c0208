#include "orvex/system/detail/statistics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>

#include <fmt/core.h>

#include "orvex/base/error.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/system/detail/host.hpp"
#include "orvex/system/process.hpp"
#include "orvex/system/system.hpp"

namespace orvex::system::detail {
namespace {

namespace fs = std::filesystem;

/// One of the kernel's files of "key: value" lines.
class Table {
public:
    Table(const fs::path& file, char separator)
        : path_(host_file(file)), text_(files::read(path_)), separator_(separator) {}

    std::vector<std::string> all(std::string_view key) const { return values_of(text_, key, separator_); }

    std::string first(std::string_view key) const {
        auto values = all(key);
        if (values.empty()) {
            throw KeyError(fmt::format("{} has no \"{}\"", path_.string(), key));
        }
        return std::move(values.front());
    }

private:
    fs::path path_;
    std::string text_;
    char separator_;
};

Table cpu_table() {
    return {"proc/cpuinfo", ':'};
}

Table activity_table() {
    return {"proc/stat", ' '};
}

double percent(std::int64_t part, std::int64_t whole) {
    const double share = whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0;
    return std::round(std::clamp(share, 0.0, 1.0) * 1000) / 10;
}

double mean(const std::vector<std::string>& figures) {
    double sum = 0;
    for (const auto& figure : figures) {
        sum += text::to_number<double>(text::trim(figure)).value_or(0);
    }
    return figures.empty() ? 0 : sum / static_cast<double>(figures.size());
}

/// Virtual machines have no frequency policies.
double mean_policy_megahertz(std::string_view file) {
    std::vector<std::string> kilohertz;
    std::error_code ignored;
    for (const auto& policy : fs::directory_iterator(host_file("sys/devices/system/cpu/cpufreq"), ignored)) {
        if (fs::exists(policy.path() / file, ignored)) {
            kilohertz.push_back(files::read(policy.path() / file));
        }
    }
    return mean(kilohertz) / 1000;
}

struct CpuTimes {
    std::int64_t busy = 0;
    std::int64_t total = 0;
};

CpuTimes read_cpu_times() {
    constexpr int IDLE = 3;
    constexpr int WAITING_FOR_IO = 4;

    // The columns after these eight are guests' time, which the first two already include.
    std::array<std::int64_t, 8> ticks{};
    std::istringstream columns(activity_table().first("cpu"));
    for (auto& column : ticks) {
        columns >> column;
    }
    const auto total = std::reduce(ticks.begin(), ticks.end());
    return {.busy = total - ticks[IDLE] - ticks[WAITING_FOR_IO], .total = total};
}

CpuTimes first_cpu_times() noexcept {
    try {
        return read_cpu_times();
    } catch (const std::exception&) {
        return {};  // The first reading will run into the same failure, where somebody can hear of it.
    }
}

std::mutex sample_mutex;
CpuTimes last_sample = first_cpu_times();

/// The lines in which Linux names the CPU: on x86 and 32-bit ARM, on ARM before Linux 3.8, on MIPS, on POWER and on
/// RISC-V. A 64-bit ARM kernel gives only the maker's and the design's codes.
constexpr std::array CPU_NAME_KEYS{"model name", "Processor", "cpu model", "cpu", "uarch"};

/// lscpu can't take long, but a wait for it mustn't keep a machine from registering for good.
constexpr Seconds LSCPU_TIME_LIMIT{10};

/// What lscpu makes of the codes of 64-bit ARM, such as "ARM Cortex-A72". It looks at the same root as the rest of
/// this file, so a disguised host stays disguised.
std::optional<std::string> name_cpu_by_its_codes() {
    try {
        if (!program_exists("lscpu")) {
            return std::nullopt;
        }
        const auto answer =
            process::capture({"env", "LC_ALL=C", "lscpu", "--sysroot", host_file("").string()}, LSCPU_TIME_LIMIT);
        const auto report = text::to_valid_utf8(answer.out);
        const auto models = values_of(report, "Model name", ':');
        if (answer.status != 0 || models.empty() || models.front() == "-") {
            return std::nullopt;
        }
        const auto vendors = values_of(report, "Vendor ID", ':');
        return vendors.empty() ? models.front() : vendors.front() + " " + models.front();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Memory read_memory(std::string_view total_key, std::string_view available_key) {
    const Table table("proc/meminfo", ':');
    const auto bytes = [&](std::string_view key) { return std::stoll(table.first(key)) * 1024; };
    return {.total = bytes(total_key), .available = bytes(available_key)};
}

}  // namespace

std::string read_cpu_brand() {
    const auto table = cpu_table();
    for (const auto* key : CPU_NAME_KEYS) {
        if (auto names = table.all(key); !names.empty() && !names.front().empty()) {
            return std::move(names.front());
        }
    }
    return name_cpu_by_its_codes().value_or(describe_platform().machine);
}

std::optional<int> count_physical_cores() {
    const auto table = cpu_table();
    const auto packages = table.all("physical id");
    const auto cores = table.all("core id");
    std::set<std::pair<std::string, std::string>> distinct;
    for (std::size_t i = 0; i < std::min(packages.size(), cores.size()); ++i) {
        distinct.emplace(packages[i], cores[i]);
    }
    return distinct.empty() ? std::nullopt : std::optional(static_cast<int>(distinct.size()));
}

int count_logical_cpus() {
    return static_cast<int>(cpu_table().all("processor").size());
}

Frequencies read_cpu_frequencies() {
    const double governed = mean_policy_megahertz("scaling_cur_freq");
    return {.current = governed > 0 ? governed : mean(cpu_table().all("cpu MHz")),
            .lowest = mean_policy_megahertz("scaling_min_freq"),
            .highest = mean_policy_megahertz("scaling_max_freq")};
}

double take_cpu_usage() {
    const std::scoped_lock lock(sample_mutex);
    const auto now = read_cpu_times();
    const auto before = std::exchange(last_sample, now);
    return percent(now.busy - before.busy, now.total - before.total);
}

double Memory::used_percent() const {
    return percent(used(), total);
}

Memory read_main_memory() {
    return read_memory("MemTotal", "MemAvailable");
}

Memory read_swap() {
    return read_memory("SwapTotal", "SwapFree");
}

std::int64_t read_boot_time() {
    return std::stoll(activity_table().first("btime"));
}

}  // namespace orvex::system::detail
