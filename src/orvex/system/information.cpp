/*
 * Gathers platform, processor, GPU, memory and boot figures into JSON records. The OS, CPU and GPU
 * records pass through a wrapper that turns an exception into an empty object, while the memory
 * and boot records let it through to their caller. The combined record calls all five and has a
 * wrapper of its own, so a failure in either of the last two empties it altogether.
 */
#include <fmt/chrono.h>

#include "orvex/base/text.hpp"
#include "orvex/system/detail/gpus.hpp"
#include "orvex/system/detail/host.hpp"
#include "orvex/system/detail/statistics.hpp"
#include "orvex/system/system.hpp"

namespace orvex::system {
namespace {

// A record is whole or empty: when one figure throws, those already gathered for it are dropped as
// well.
Json or_empty(const auto& build_record) {
    try {
        return build_record();
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Keeps the key in the record with a JSON null, so that readers can tell an unknown figure from a
// zero.
template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

Json count_gpus_by_model() {
    auto counts = Json::object();
    for (const auto& gpu : detail::query_gpus()) {
        // The default of 0 covers the first card of a model. Two cards named A and one named B
        // give {"A": 2, "B": 1}.
        counts[gpu.name] = counts.value(gpu.name, 0) + 1;
    }
    return counts;
}

}  // namespace

Json get_machine_specifications() {
    const auto platform = detail::describe_platform();
    // Only this part is guarded. An exception from any other part of the record reaches the
    // caller.
    const auto gpus = or_empty(count_gpus_by_model);
    const auto disk = std::filesystem::space("/");
    return {
        {"name", platform.node},
        {"os", platform.name == "Darwin" ? "macos" : text::lower(platform.name)},
        {"private_ip", get_private_ip()},
        {"public_ip", or_null(get_public_ip())},
        {"cpu", detail::read_cpu_brand()},
        {"gpus", gpus},
        {"disk", {{"total", disk.capacity}, {"used", disk.capacity - disk.free}, {"free", disk.available}}},
    };
}

Json get_all_information() {
    return or_empty([] {
        auto record = Json::object();
        for (const auto part : {get_os_information, get_cpu_information, get_gpu_information, get_memory_information,
                                get_boot_information}) {
            // A later part would replace an equal key of an earlier one, so the display texts must
            // stay distinct across the five records.
            record.update(part());
        }
        return record;
    });
}

Json get_os_information() {
    // The return type is spelled out because a lambda can't deduce one from a braced list.
    return or_empty([]() -> Json {
        const auto platform = detail::describe_platform();
        return {
            {"OS", platform.name == "Darwin" ? "Mac OS X" : platform.name},
            {"System Name", platform.node},
            {"System Release", platform.release},
            {"System Version", platform.version},
            {"System Machine", platform.machine},
        };
    });
}

Json get_cpu_information() {
    return or_empty([]() -> Json {
        const auto frequencies = detail::read_cpu_frequencies();
        return {
            {"System Processor", detail::describe_platform().machine},
            {"System CPU Physical Cores", or_null(detail::count_physical_cores())},
            {"System CPU Total Cores", detail::count_logical_cpus()},
            {"System CPU Max Frequency (Mhz)", frequencies.highest},
            {"System CPU Min Frequency (Mhz)", frequencies.lowest},
            {"System CPU Current Frequency (Mhz)", frequencies.current},
            {"System Total CPU Usage (%)", detail::take_cpu_usage()},
        };
    });
}

Json get_gpu_information() {
    return or_empty([] {
        const auto gpus = detail::query_gpus();
        Json record = {{"System GPU Count", gpus.size()}};
        for (const auto& gpu : gpus) {
            // The index keeps the cards apart: index 0 gives keys such as "System GPU 0 | Name".
            // Cards that shared an index would overwrite each other.
            const auto prefix = "System GPU " + gpu.index;
            record[prefix + " | Name"] = gpu.name;
            record[prefix + " | Usage (MB)"] = gpu.used_megabytes;
            record[prefix + " | Usage (%)"] = gpu.load_percent;
            record[prefix + " | Free (MB)"] = gpu.free_megabytes;
            record[prefix + " | Total (MB)"] = gpu.total_megabytes;
            record[prefix + " | Temperature (C)"] = gpu.temperature;
            record[prefix + " | UUID"] = gpu.uuid;
        }
        return record;
    });
}

Json get_memory_information() {
    const auto memory = detail::read_main_memory();
    const auto swap = detail::read_swap();
    return {
        {"System Total Virtual Memory (B)", memory.total}, {"System Available Virtual Memory (B)", memory.available},
        {"System Used Virtual Memory (B)", memory.used()}, {"System Used Virtual Memory (%)", memory.used_percent()},
        {"System Total Swap Memory (B)", swap.total},      {"System Available Swap Memory (B)", swap.available},
        {"System Used Swap Memory (B)", swap.used()},      {"System Used Swap Memory (%)", swap.used_percent()},
    };
}

Json get_boot_information() {
    const std::time_t booted = detail::read_boot_time();
    // The same moment twice, as a number and as text. The text carries no zone suffix; only its
    // key says that it is UTC.
    return {
        {"System Boot Timestamp", static_cast<double>(booted)},
        {"System Boot Time (UTC)", fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(booted))},
    };
}

}  // namespace orvex::system
