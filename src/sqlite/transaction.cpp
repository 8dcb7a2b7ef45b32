/*
 * Implements the scoped transaction with BEGIN, COMMIT and ROLLBACK through Database::exec.
 */
#include "sqlite/transaction.hpp"

#include "sqlite/database.hpp"

namespace zorvane::sqlite {

namespace {

const char* begin_statement(TransactionKind kind) {
  switch (kind) {
    case TransactionKind::Immediate:
      return "BEGIN IMMEDIATE";
    case TransactionKind::Exclusive:
      return "BEGIN EXCLUSIVE";
    case TransactionKind::Deferred:
      break;
  }
  // Deferred, and any value outside the enum, fall through to BEGIN DEFERRED.
  return "BEGIN DEFERRED";
}

}  // namespace

Transaction::Transaction(Database& db, TransactionKind kind) : db_(db) { db_.exec(begin_statement(kind)); }

Transaction::~Transaction() {
  // in_transaction guards against SQLite having already rolled back by itself. The result is
  // ignored because a destructor must not throw.
  if (active_ && db_.in_transaction()) {
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  active_ = false;
}

void Transaction::rollback() {
  active_ = false;
  if (db_.in_transaction()) {
    db_.exec("ROLLBACK");
  }
}

}  // namespace zorvane::sqlite
