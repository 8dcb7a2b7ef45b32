#pragma once

#include "run_catalog/catalog.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::run_catalog {

// Reaches the catalog's lock for tests of its poisoned state.
struct RunCatalogTestAccess {
  static void poison(RunCatalog& catalog) {
    try {
      catalog.locked([](sqlite::Database&) -> int { throw std::logic_error("fault in operation"); });
    } catch (const std::logic_error&) {
    }
  }
};

}  // namespace zorvane::run_catalog

namespace zorvane::run_catalog::test {

// A second, raw connection to a catalog file, for looking at rows the API does not show.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql);
  // The first column of the first row as text; none for no row or NULL.
  std::optional<std::string> text(const std::string& sql);
  std::int64_t integer(const std::string& sql);
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A run.json with the given fields; `extra` is spliced in as further members.
std::string manifest(const std::string& id, const std::string& extra = "");
void write_run(const std::filesystem::path& folder, const std::string& id, const std::string& extra = "");

std::uint64_t revision(RunCatalog& catalog);

}  // namespace zorvane::run_catalog::test
