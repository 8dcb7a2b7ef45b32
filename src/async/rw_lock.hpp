/*
 * RwLock keeps its state in three fields read and changed only inside cond_: read() and write()
 * wait on predicates over them, and each guard's destructor puts its share back through
 * cond_.update. A writer is counted in writers_waiting_ before it waits, so a read() that starts
 * after it waits too, even while readers still hold the lock.
 */
#pragma once

#include "async/condition.hpp"

#include <utility>

namespace zorvane::async {

// An asynchronous read-write lock around a value. Writers waiting hold back new readers, so a
// stream of readers cannot starve a writer.
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    // A moved-from guard holds nullptr, so its destructor changes nothing; only the guard that got
    // the lock gives it back.
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->cond_.update([l = lock_] { --l->readers_; });
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    RwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_) lock_->cond_.update([l = lock_] { l->writer_ = false; });
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    RwLock* lock_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}

  Task<ReadGuard> read() {
    co_await cond_.wait([&] {
      if (writer_ || writers_waiting_ > 0) return false;
      ++readers_;
      return true;
    });
    co_return ReadGuard(this);
  }

  Task<WriteGuard> write() {
    // Counted before waiting, in its own locked step, so readers that start from here on already
    // wait behind this writer.
    cond_.locked([&] { ++writers_waiting_; });
    // If the wait throws or the coroutine is destroyed while waiting, this takes the writer back
    // out of writers_waiting_; otherwise new readers would wait for a writer that never comes.
    struct Undo {
      RwLock* l;
      bool done = false;
      ~Undo() {
        if (!done) l->cond_.update([l = l] { --l->writers_waiting_; });
      }
    } undo{this};
    co_await cond_.wait([&] {
      if (writer_ || readers_ > 0) return false;
      writer_ = true;
      // Taking the lock and leaving the waiting count happen in one predicate call, so the count
      // never covers a writer that holds the lock.
      --writers_waiting_;
      return true;
    });
    undo.done = true;
    co_return WriteGuard(this);
  }

 private:
  Condition cond_;
  T value_{};
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
};

}  // namespace zorvane::async
