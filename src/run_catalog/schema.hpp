#pragma once

#include "sqlite/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::run_catalog {

inline constexpr std::int64_t kSchemaVersion = 3;

// Brings the file's schema to the current version in one transaction, or leaves it as it was.
// user_version 0 creates the schema; 1 and 2 are migrated; 3 and negative values are left
// alone; newer versions fail with a Database error. Throws CatalogError or sqlite::Error.
void migrate(sqlite::Database& db);

// The value of one metadata row, none when the row does not exist. Throws sqlite::Error.
std::optional<std::string> metadata(sqlite::Database& db, std::string_view key);

// Raises the revision by one inside the caller's open transaction. Throws sqlite::Error.
void bump_revision(sqlite::Database& db);

// The revision text read back: an optional '+' and decimal digits only, no overflow; any other
// text (or none) reads as 0.
std::uint64_t parse_revision(const std::optional<std::string>& text);

}  // namespace zorvane::run_catalog
