/*
 * Helpers for terminal runtime tests. Each wait runs a coroutine on its own io_context through
 * run_with_deadline, and reports false or none on time-out. The fixture spawns runtimes whose
 * readers run on a LoopThread, and stops them when it is destroyed. Output waits search the whole
 * retained history rather than single chunks, so text split across chunks still matches.
 */
#include "terminal_support.hpp"

#include "test_support/row_text.hpp"

#include <cstdlib>

namespace zorvane::daemon::terminal::test {

std::optional<TerminalEvent> next_event(TerminalEventSender& events, std::chrono::milliseconds limit) {
  auto received = run_with_deadline(events.recv(), limit);
  if (!received) return std::nullopt;
  return std::move(*received);
}

std::string history_text(TerminalRuntime& runtime) {
  std::string text;
  // Reading from sequence 0 concatenates every chunk still retained; anything already dropped from
  // the history is not included.
  for (const OutputChunk& chunk : runtime.history_after(0)) text += *chunk.bytes;
  return text;
}

bool wait_for_history(TerminalRuntime& runtime, const std::function<bool(const std::string&)>& predicate,
                      std::chrono::milliseconds limit) {
  auto wait = [&]() -> async::Task<bool> {
    // Subscribed before each look, so no chunk can slip between the look and the wait.
    OutputReceiver output = runtime.subscribe();
    for (;;) {
      if (predicate(history_text(runtime))) co_return true;
      const auto received = co_await output.recv();
      // Once the broadcast closes, no further output can arrive, so one last look at the history
      // decides the result.
      if (received.status == OutputBroadcast::Received::Status::Closed) co_return predicate(history_text(runtime));
    }
  };
  // A time-out leaves the optional empty, which value_or turns into false.
  return run_with_deadline(wait(), limit).value_or(false);
}

bool wait_for_output(TerminalRuntime& runtime, const std::string& text, std::chrono::milliseconds limit) {
  return wait_for_history(
      runtime, [&](const std::string& history) { return history.find(text) != std::string::npos; }, limit);
}

bool wait_closed(TerminalRuntime& runtime, std::chrono::milliseconds limit) {
  auto wait = [&]() -> async::Task<bool> {
    ClosedReceiver closed = runtime.subscribe_closed();
    while (!closed.get()) co_await closed.changed();
    co_return true;
  };
  return run_with_deadline(wait(), limit).value_or(false);
}

std::string screen_row(TerminalRuntime& runtime, std::uint16_t row) {
  return runtime.with_emulator([&](vt::Terminal& emulator) { return zorvane::test::row_text(emulator, row); });
}

// The thread starts only after io_ and work_ exist, because thread_ is declared after them. The
// work guard keeps run() from returning while the loop is idle.
LoopThread::LoopThread() : thread_([this] { io_.run(); }) {}

LoopThread::~LoopThread() {
  // Dropping the guard and stopping io_ make run() return, and the join happens before io_ is
  // destroyed.
  work_.reset();
  io_.stop();
  thread_.join();
}

TerminalFixture::TerminalFixture() {
  // A known shell whose login profile stays quiet.
  environment.set("SHELL", "/bin/sh").set("HOME", dir.path().string());
}

TerminalFixture::~TerminalFixture() {
  // Every spawned runtime is stopped here, before the members go. loop is destroyed last because
  // it is declared first.
  for (const auto& runtime : runtimes) {
    try {
      runtime->stop();
    } catch (const std::exception&) {
      // Best effort: the test has already reported what matters.
    }
  }
}

std::shared_ptr<TerminalRuntime> TerminalFixture::spawn(const std::optional<std::string>& command, std::uint16_t rows,
                                                        std::uint16_t cols, const std::string& id) {
  // The runtime is recorded so that the destructor stops it even when the test never does.
  auto runtime = TerminalRuntime::spawn(id, dir.path(), command, rows, cols, events, loop.executor());
  runtimes.push_back(runtime);
  return runtime;
}

}  // namespace zorvane::daemon::terminal::test
