/*
 * Collects pseudo-terminal output on a background thread that polls the master every 20 ms and
 * appends what it reads under the mutex. The test takes snapshots under the same mutex and types
 * into the master directly from its own thread.
 */
#include "test_support/pty_output.hpp"

#include "test_support/eventually.hpp"

#include <poll.h>
#include <unistd.h>

namespace zorvane::test {

PtyOutput::PtyOutput(util::UniqueFd master) : master_(std::move(master)) {
  // reader_ is declared last, so every member it uses exists before the thread starts.
  reader_ = std::thread([this] {
    char buffer[65536];
    while (!stop_) {
      pollfd entry{master_.get(), POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t count = ::read(master_.get(), buffer, sizeof buffer);
      if (count <= 0) {
        // EIO while no slave side is open; one may be opened again, so keep polling.
        drained_ = true;
        ::usleep(5000);
        continue;
      }
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(count));
    }
  });
}

PtyOutput::~PtyOutput() {
  stop_ = true;
  // The thread checks stop_ after each poll of at most 20 ms, so the join returns soon.
  reader_.join();
}

void PtyOutput::type(std::string_view bytes) const { util::write_all(master_.get(), bytes); }

std::string PtyOutput::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string PtyOutput::output_since(std::size_t from) const {
  std::lock_guard lock(mutex_);
  return from < output_.size() ? output_.substr(from) : std::string();
}

bool PtyOutput::wait_for(const std::function<bool(const std::string&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  return eventually([&] { return predicate(output()); }, timeout);
}

}  // namespace zorvane::test
