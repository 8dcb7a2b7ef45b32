#include "http/watchdog.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace zorvane::http {

struct Watchdog::State {
  struct Entry {
    asio::ip::tcp::socket* socket = nullptr;
    Clock::time_point due = Clock::time_point::max();
    bool expired = false;
  };

  explicit State(const asio::any_io_executor& strand) : timer(strand) {}

  Entry& entry(Watch watch) { return entries[static_cast<std::size_t>(watch)]; }

  Clock::time_point earliest() const {
    Clock::time_point first = Clock::time_point::max();
    for (const Entry& each : entries) first = std::min(first, each.due);
    return first;
  }

  // Starts the one wait, ending at `at`; a wait still pending is cancelled, and a wake of an
  // earlier wait already on its way does nothing (its generation is past).
  static void arm(const std::shared_ptr<State>& self, Clock::time_point at) {
    const std::uint64_t mine = ++self->generation;
    self->armed = at;
    self->timer.expires_at(at);
    self->timer.async_wait([self, mine](const boost::system::error_code& ec) {
      if (ec || self->generation != mine) return;
      self->armed = Clock::time_point::max();
      wake(self);
    });
  }

  static void wake(const std::shared_ptr<State>& self) {
    const Clock::time_point now = Clock::now();
    for (Entry& each : self->entries) {
      if (!each.socket || each.due > now) continue;
      boost::system::error_code ignored;
      each.socket->close(ignored);
      each = Entry{.expired = true};
    }
    if (const Clock::time_point next = self->earliest(); next != Clock::time_point::max()) arm(self, next);
  }

  asio::steady_timer timer;
  // When the pending wait ends; max when none is pending.
  Clock::time_point armed = Clock::time_point::max();
  std::uint64_t generation = 0;
  std::array<Entry, 2> entries;
};

Watchdog::Watchdog(const asio::any_io_executor& strand) : state_(std::make_shared<State>(strand)) {}

Watchdog::~Watchdog() {
  state_->entries = {};
  if (state_->armed == Clock::time_point::max()) return;
  ++state_->generation;
  state_->armed = Clock::time_point::max();
  state_->timer.cancel();
}

void Watchdog::set(Watch watch, asio::ip::tcp::socket& socket, Clock::time_point due) {
  state_->entry(watch) = State::Entry{.socket = &socket, .due = due};
  // A wait that ends no later than `due` either finds this time still ahead and sleeps on, or
  // finds it passed; only one that would end later must be moved.
  if (due < state_->armed) State::arm(state_, due);
}

void Watchdog::clear(Watch watch) {
  State::Entry& entry = state_->entry(watch);
  entry.socket = nullptr;
  entry.due = Clock::time_point::max();
}

bool Watchdog::expired(Watch watch) const { return state_->entry(watch).expired; }

}  // namespace zorvane::http
