/*
 * Test helpers for the run catalog: RawDb is a second sqlite3 connection that runs SQL straight on
 * a catalog file and reports failures as non-fatal gtest failures instead of throwing. The other
 * functions build minimal run.json text and read the catalog's revision.
 */
#include "catalog_support.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zorvane::run_catalog::test {

RawDb::RawDb(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
  }
  // A 5000 ms busy timeout makes this connection wait for the catalog's own locks instead of
  // failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* error = nullptr;
  // sqlite3_exec runs each statement in the string in turn. The error text is allocated by SQLite
  // and must be released with sqlite3_free.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
    sqlite3_free(error);
  }
}

std::optional<std::string> RawDb::text(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return std::nullopt;
  }
  std::optional<std::string> value;
  // Only the first column of the first row is read; later rows are ignored.
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return value;
}

// A missing row or a NULL counts as 0.
std::int64_t RawDb::integer(const std::string& sql) { return std::stoll(text(sql).value_or("0")); }

std::string manifest(const std::string& id, const std::string& extra) {
  // For example, manifest("x", "\"name\": \"N\"") gives the three fixed members, then the id "x",
  // then the name member. `extra` must already be valid JSON members.
  return R"({"schema": "zorvane.run", "schema_version": 2, "id": ")" + id + "\"" + (extra.empty() ? "" : ", " + extra) +
         "}";
}

void write_run(const std::filesystem::path& folder, const std::string& id, const std::string& extra) {
  zorvane::test::write_file(folder / "run.json", manifest(id, extra));
}

std::uint64_t revision(RunCatalog& catalog) { return catalog.snapshot().revision; }

}  // namespace zorvane::run_catalog::test
