#pragma once

// One JSON state file kept up to date in the background. Its owner stages each new value while it
// still holds the lock that guards the value; the writes (write_json_atomic: a file sync and a
// directory sync each) run on the blocking pool, one at a time, and each takes the newest value
// staged. Values thus reach the file in the order they were staged and the newest one always
// does, while a burst of changes costs one write per sync instead of one per change.
//
// Thread-safe. The writer's mutex is held only to move a value in or out, never across a write.

#include "async/asio.hpp"
#include "async/watch.hpp"
#include "persistence/state_file.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zorvane::persistence {

template <class T>
class StateFileWriter {
 public:
  // Names one staged value; later values have greater tickets.
  using Ticket = std::uint64_t;

  StateFileWriter(std::filesystem::path path, async::asio::any_io_executor pool)
      : core_(std::make_shared<Core>(std::move(path), std::move(pool))) {}

  const std::filesystem::path& path() const { return core_->path; }

  // Makes `value` the file's next content and starts a write unless one is running (that one
  // starts the next when it ends). Never blocks.
  Ticket stage(T value) {
    Ticket ticket;
    bool start;
    {
      std::lock_guard lock(core_->mutex);
      core_->staged = std::move(value);
      ticket = ++core_->staged_ticket;
      start = !core_->writing;
      core_->writing = true;
    }
    if (start) async::asio::post(core_->pool, [core = core_] { core->drain(); });
    return ticket;
  }

  // The ticket of the newest value staged; 0 before the first.
  Ticket last_staged() const {
    std::lock_guard lock(core_->mutex);
    return core_->staged_ticket;
  }

  // Waits until the write that took the value of `ticket`, or a later value, has ended. Throws
  // util::IoError when the newest write ended by then failed.
  async::Task<void> written(Ticket ticket) const {
    auto outcomes = core_->outcome.subscribe();
    Outcome outcome = outcomes.get();
    while (outcome.ticket < ticket) outcome = co_await outcomes.changed();
    if (outcome.failure) std::rethrow_exception(outcome.failure);
  }

  // The text of the newest write's failure; none when it succeeded or nothing was written yet.
  std::optional<std::string> failure() const {
    const Outcome outcome = core_->outcome.get();
    if (!outcome.failure) return std::nullopt;
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const std::exception& error) {
      // The write kept whatever it ended with, the standard library's errors included; this
      // reports it and must not throw.
      return std::string(error.what());
    }
  }

 private:
  struct Outcome {
    Ticket ticket = 0;
    std::exception_ptr failure;
  };

  // Shared with the write in progress, which may outlive the writer.
  struct Core {
    Core(std::filesystem::path p, async::asio::any_io_executor e) : path(std::move(p)), pool(std::move(e)) {}

    // Runs on the pool until no value is staged.
    void drain() {
      for (;;) {
        std::optional<T> value;
        Ticket ticket;
        {
          std::lock_guard lock(mutex);
          if (!staged) {
            writing = false;
            return;
          }
          value = std::move(staged);
          staged.reset();
          ticket = staged_ticket;
        }
        std::exception_ptr failure;
        try {
          write_json_atomic(path, *value);
        } catch (...) {
          failure = std::current_exception();
        }
        outcome.send(Outcome{ticket, failure});
      }
    }

    const std::filesystem::path path;
    const async::asio::any_io_executor pool;
    mutable std::mutex mutex;
    std::optional<T> staged;
    Ticket staged_ticket = 0;
    bool writing = false;
    async::Watch<Outcome> outcome;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace zorvane::persistence
