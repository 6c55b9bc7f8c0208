#include "orvex/io/shelve.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <SQLiteCpp/VariadicBind.h>

#include "orvex/base/log.hpp"

namespace orvex {
namespace {

constexpr int BUSY_LIMIT_MS = 10'000;

}  // namespace

Shelve::Shelve(const std::filesystem::path& path)
    : database_(std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                   BUSY_LIMIT_MS)) {
    database_->exec("CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

Shelve::Shelve(Shelve&&) noexcept = default;

Shelve::~Shelve() {
    try {
        close();
    } catch (const std::exception& failure) {
        log::error("couldn't write a key-value store back: " + describe(failure));
    }
}

std::vector<std::string> Shelve::keys() const {
    std::vector<std::string> keys;
    for (SQLite::Statement query(database(), "SELECT key FROM entries ORDER BY key"); query.executeStep();) {
        keys.push_back(query.getColumn(0).getString());
    }
    return keys;
}

bool Shelve::contains(const std::string& key) const {
    SQLite::Statement query(database(), "SELECT 1 FROM entries WHERE key = ?");
    query.bind(1, key);
    return query.executeStep();
}

Json& Shelve::at(const std::string& key) {
    if (!held_.contains(key)) {
        SQLite::Statement query(database(), "SELECT value FROM entries WHERE key = ?");
        query.bind(1, key);
        if (!query.executeStep()) {
            throw KeyError("the store has no \"" + key + "\"");
        }
        held_.emplace(key, json::parse(query.getColumn(0).getString()));
    }
    return held_.at(key);
}

void Shelve::set(const std::string& key, Json value) {
    write(key, value);
    held_.insert_or_assign(key, std::move(value));
}

void Shelve::sync() {
    SQLite::Transaction transaction(database());
    for (const auto& [key, value] : held_) {
        write(key, value);
    }
    transaction.commit();
    held_.clear();
}

void Shelve::close() {
    if (database_) {
        sync();
        database_.reset();
    }
}

SQLite::Database& Shelve::database() const {
    if (!database_) {
        throw Error("the store is closed");
    }
    return *database_;
}

void Shelve::write(const std::string& key, const Json& value) {
    SQLite::Statement statement(database(), "REPLACE INTO entries (key, value) VALUES (?, ?)");
    SQLite::bind(statement, key, json::dump(value));
    statement.exec();
}

}  // namespace orvex
