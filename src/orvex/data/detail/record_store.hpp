#pragma once

#include <functional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <SQLiteCpp/VariadicBind.h>

namespace orvex::record_store {

/// One transaction on the record store. Values reach a statement only as bound parameters.
class Session {
public:
    explicit Session(SQLite::Database& database) : database_(database) {}

    SQLite::Statement query(const char* sql, const auto&... values) const {
        SQLite::Statement statement(database_, sql);
        if constexpr (sizeof...(values) > 0) {
            SQLite::bind(statement, values...);
        }
        return statement;
    }

    /// Returns the number of records changed.
    int execute(const char* sql, const auto&... values) const { return query(sql, values...).exec(); }

private:
    SQLite::Database& database_;
};

/// Opens the store, runs `work` and commits what it wrote, or nothing if it throws. Each call has a connection of its
/// own, so any thread and any number of processes may call. Throws RecordStoreError for the store's failures.
void transact(const std::function<void(const Session&)>& work);

}  // namespace orvex::record_store
