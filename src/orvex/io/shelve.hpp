#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvex/base/json.hpp"

namespace SQLite {  // NOLINT(readability-identifier-naming)
class Database;
}

namespace orvex {

/// A key-value store file with write-back caching. Every value read or written is held in memory; changes made inside
/// a held value reach the file with `sync` or `close`. For one thread at a time.
class Shelve {
public:
    explicit Shelve(const std::filesystem::path& path);
    Shelve(Shelve&&) noexcept;

    /// Closes the store, and logs a failure that `close` would have thrown.
    ~Shelve();

    std::vector<std::string> keys() const;
    bool contains(const std::string& key) const;

    /// The held value, valid until the next `sync` or `close`. Throws KeyError.
    Json& at(const std::string& key);

    /// Writes the value to the file at once.
    void set(const std::string& key, Json value);

    /// Writes every held value back, all or none, and lets them go.
    void sync();

    /// Syncs and releases the file. Closing twice is harmless; any other use afterwards throws.
    void close();

private:
    SQLite::Database& database() const;
    void write(const std::string& key, const Json& value);

    std::unique_ptr<SQLite::Database> database_;
    std::map<std::string, Json> held_;
};

}  // namespace orvex
