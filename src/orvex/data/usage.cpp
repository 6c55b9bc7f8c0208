#include "orvex/data/usage.hpp"

#include "orvex/data/config.hpp"
#include "orvex/io/operations.hpp"

namespace orvex::usage {

Shelve* get_shelve() {
    try {
        // An initialiser that throws runs again the next time.
        static Shelve usage_shelve = [] {
            config::create_home();
            return operations::open_shelve(config::algorithms_usage_shelve_path());
        }();
        return &usage_shelve;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void get_usage_from_shelve(const algorithms::Algorithm& algorithm) {
    Shelve* const shelve = get_shelve();
    if (shelve == nullptr) {
        throw Error("couldn't open " + config::algorithms_usage_shelve_path().string());
    }
    if (!shelve->contains(algorithm.field_name)) {
        shelve->set(algorithm.field_name, Json::object());
    }
    Json& subfield = shelve->at(algorithm.field_name)[algorithm.subfield_name];
    if (!subfield.contains(algorithm.name)) {
        subfield[algorithm.name] = {{"inference_count", 0}, {"inference_time", 0}};
    }
}

}  // namespace orvex::usage
