#include "sqlite/error.hpp"

namespace zorvane::sqlite {

Error last_error(sqlite3* db, int rc) {
  if (db == nullptr) {
    return Error(rc, sqlite3_errstr(rc));
  }
  int code = sqlite3_extended_errcode(db);
  if (code == SQLITE_OK || (code & 0xff) != (rc & 0xff)) {
    // The connection's last error belongs to another call (e.g. an error code made up by a
    // caller); report the code we were given with SQLite's generic text for it.
    return Error(rc, sqlite3_errstr(rc));
  }
  return Error(code, sqlite3_errmsg(db));
}

}  // namespace zorvane::sqlite
