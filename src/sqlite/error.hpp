#pragma once

#include "error/error.hpp"

#include <sqlite3.h>

#include <string>

namespace zorvane::sqlite {

// A failed SQLite call: the extended result code and SQLite's own message text. what() is the
// message text alone ("table metadata already exists"), so callers can prefix it as they like.
class Error : public error::Error {
 public:
  Error(int extended_code, const std::string& message) : error::Error(message), code_(extended_code) {}

  // The extended result code (SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_BUSY, ...).
  int code() const { return code_; }
  // The primary result code, the low byte of the extended one.
  int primary_code() const { return code_ & 0xff; }

 private:
  int code_;
};

// The error of the last failed call on `db`; `rc` is used when the connection reports none
// (a null handle, or a code that was not produced by the connection).
Error last_error(sqlite3* db, int rc);

// Throws last_error(db, rc) unless rc is SQLITE_OK.
inline void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) {
    throw last_error(db, rc);
  }
}

}  // namespace zorvane::sqlite
