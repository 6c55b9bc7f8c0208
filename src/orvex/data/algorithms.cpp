#include "orvex/data/algorithms.hpp"

#include "orvex/data/detail/record_store.hpp"

namespace orvex::algorithms {

using record_store::Session;
using record_store::transact;

std::optional<Algorithm> get(const std::string& name) {
    std::optional<Algorithm> algorithm;
    transact([&](const Session& session) {
        auto row = session.query("SELECT field_name, subfield_name, label_format FROM algorithms WHERE name = ?", name);
        if (row.executeStep()) {
            algorithm = {.name = name,
                         .field_name = row.getColumn(0).getString(),
                         .subfield_name = row.getColumn(1).getString(),
                         .label_format = row.getColumn(2).getString()};
        }
    });
    return algorithm;
}

void save(const std::string& name, const std::string& field_name, const std::string& subfield_name,
          const std::string& label_format) {
    transact([&](const Session& session) {
        session.execute("REPLACE INTO algorithms (name, field_name, subfield_name, label_format) VALUES (?, ?, ?, ?)",
                        name, field_name, subfield_name, label_format);
    });
}

void delete_(const std::string& name) {
    transact([&](const Session& session) {
        if (session.execute("DELETE FROM algorithms WHERE name = ?", name) == 0) {
            throw AlgorithmDoesNotExist("the algorithm " + name + " does not exist");
        }
    });
}

}  // namespace orvex::algorithms
