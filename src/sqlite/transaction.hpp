#pragma once

namespace zorvane::sqlite {

class Database;

enum class TransactionKind { Deferred, Immediate, Exclusive };

// One transaction: begun on construction, rolled back on destruction unless committed, so an
// exception leaves the database as it was.
class Transaction {
 public:
  explicit Transaction(Database& db, TransactionKind kind = TransactionKind::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Throws Error; after a failed COMMIT the destructor still rolls back.
  void commit();
  void rollback();
  bool active() const { return active_; }

 private:
  Database& db_;
  bool active_ = true;
};

}  // namespace zorvane::sqlite
