#include "orvex/system/detail/gpus.hpp"

#include <cmath>

#include "orvex/base/text.hpp"
#include "orvex/system/process.hpp"
#include "orvex/system/system.hpp"

namespace orvex::system::detail {
namespace {

/// A card that has fallen off the bus can make the query hang for good.
constexpr Seconds QUERY_TIME_LIMIT{30};

// The name comes last because it alone may hold commas.
constexpr auto QUERY =
    "--query-gpu=index,uuid,utilization.gpu,memory.total,memory.used,memory.free,temperature.gpu,name";

std::string take_field(std::string_view& line) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) {
        throw Error("nvidia-smi gave an unexpected answer");
    }
    const auto field = text::trim(line.substr(0, comma));
    line.remove_prefix(comma + 1);
    return std::string(field);
}

Json take_figure(std::string_view& line) {
    const auto figure = text::to_number<double>(take_field(line));
    return figure ? Json(*figure) : Json();
}

Gpu parse_gpu(std::string_view line) {
    Gpu gpu;
    gpu.index = take_field(line);
    gpu.uuid = take_field(line);
    if (const auto load = take_figure(line); load.is_number()) {
        gpu.load_percent = std::round(load.get<double>() * 100) / 100;
    }
    gpu.total_megabytes = take_figure(line);
    gpu.used_megabytes = take_figure(line);
    gpu.free_megabytes = take_figure(line);
    gpu.temperature = take_figure(line);
    gpu.name = text::trim(line);
    return gpu;
}

}  // namespace

std::vector<Gpu> query_gpus() {
    if (!program_exists("nvidia-smi")) {
        return {};
    }
    const auto answer = process::capture({"nvidia-smi", QUERY, "--format=csv,noheader,nounits"}, QUERY_TIME_LIMIT);
    if (answer.status != 0) {
        throw Error("nvidia-smi failed");
    }

    const auto table = text::to_valid_utf8(answer.out);
    std::vector<Gpu> gpus;
    for (const auto line : text::split(table, '\n')) {
        if (!text::trim(line).empty()) {
            gpus.push_back(parse_gpu(line));
        }
    }
    return gpus;
}

}  // namespace orvex::system::detail
