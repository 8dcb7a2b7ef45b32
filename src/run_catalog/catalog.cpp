/*
 * Opens the SQLite catalog file and prepares a connection for RunCatalog. open creates the parent
 * folder, opens the file and sets a busy timeout; from_connection then enables foreign keys,
 * switches to WAL, migrates the schema and makes sure the local source exists. SQLite and I/O
 * failures leave both functions as CatalogError.
 */
#include "run_catalog/catalog.hpp"

#include "run_catalog/schema.hpp"
#include "sqlite/statement.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/uuid.hpp"

#include <chrono>

namespace zorvane::run_catalog {

namespace {

// With NOMUTEX the connection does no locking of its own; RunCatalog's own mutex serialises access
// to it.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// The first open generates a UUID and stores it in metadata; later opens of the same file return
// the stored value, so the local source id stays stable.
std::string ensure_local_source_id(sqlite::Database& db) {
  if (auto existing = metadata(db, "local_source_id")) {
    return *existing;
  }
  std::string id = util::new_uuid();
  sqlite::Statement insert(db, "INSERT INTO metadata (key, value) VALUES (?1, ?2)");
  insert.bind(1, "local_source_id").bind(2, id).run();
  return id;
}

}  // namespace

std::shared_ptr<RunCatalog> RunCatalog::open(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    try {
      util::create_dir_all(parent);
    } catch (const util::IoError& e) {
      throw CatalogError::io(parent, e.what());
    }
  }
  sqlite::Database db;
  try {
    db = sqlite::Database::open(path.native(), kOpenFlags);
    // A connection that finds the database locked keeps retrying for up to 5000 ms before the call
    // fails.
    db.busy_timeout(std::chrono::milliseconds(5000));
  } catch (const sqlite::Error& e) {
    throw CatalogError::database(e);
  }
  return from_connection(std::move(db));
}

std::shared_ptr<RunCatalog> RunCatalog::from_connection(sqlite::Database db) {
  // On any failure `db` goes out of scope here and the connection closes.
  try {
    db.set_pragma("foreign_keys", "ON");
    db.set_pragma("journal_mode", "WAL");
    migrate(db);
    std::string id = ensure_local_source_id(db);
    // Every open resets the local source's name and flags, whatever they held before.
    sqlite::Statement upsert(db,
                             "INSERT INTO sources (id, name, is_local, is_connected) "
                             "VALUES (?1, 'This machine', 1, 1) "
                             "ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_local = 1, "
                             "is_connected = 1");
    upsert.bind(1, id).run();
    // The constructor is private, so the object is built with new rather than make_shared.
    return std::shared_ptr<RunCatalog>(new RunCatalog(std::move(db), std::move(id)));
  } catch (const sqlite::Error& e) {
    throw CatalogError::database(e);
  }
}

}  // namespace zorvane::run_catalog
