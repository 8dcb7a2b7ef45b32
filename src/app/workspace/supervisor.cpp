/*
 * Runs the file-watcher worker as a child process and passes its output lines to the file service,
 * starting a new worker when one ends. supervise loops over attempts. Each attempt is one
 * run_worker_process, which spawns the child and reads its newline-ended lines through
 * read_worker_line. It hands events and resets to the service and returns a WorkerOutcome that
 * tells supervise whether to publish a reset and whether to try again. The service is only ever
 * locked briefly, so supervision never keeps it alive and stops once it is gone.
 */
#include "app/workspace/supervisor.hpp"

#include "app/workspace/worker.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "async/strand.hpp"
#include "json/codec.hpp"
#include "utf8/utf8.hpp"
#include "util/path.hpp"
#include "util/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>
#include <utility>

namespace zorvane::app::workspace {

namespace {

// What one attempt leaves to supervise: whether the worker sent its ready line, so a reset is due
// afterwards, and whether another attempt should follow.
struct WorkerOutcome {
  bool was_ready = false;
  bool retry = false;
};

// Each throw of this type ends the current attempt, and its text becomes the failure line that
// supervise prints.
class AttemptFailed : public util::Error {
 public:
  using util::Error::Error;
};

void print_line(const SupervisorOptions& options, const std::string& line) {
  if (options.print) {
    options.print(line);
  } else {
    std::fputs((line + "\n").c_str(), stderr);
  }
}

// Returns retry false when the service disappears between lines or a failed line says not to
// retry. A worker that ends with a success status returns retry true.
async::Task<WorkerOutcome> run_worker_process(std::weak_ptr<FileService> weak, const SupervisorOptions& options) {
  auto loop = co_await asio::this_coro::executor;
  std::shared_ptr<util::Child> child;
  asio::any_io_executor blocking;
  {
    // The strong reference lives only in this block, so the service is not held while the loop
    // waits for output.
    std::shared_ptr<FileService> service = weak.lock();
    if (!service) throw AttemptFailed("filesystem service stopped");
    blocking = service->blocking();
    std::vector<std::string> command = options.worker_command;
    if (command.empty()) {
      try {
        command = {util::current_exe().string(), "file-watcher-worker"};
      } catch (const error::Error& error) {
        throw AttemptFailed(std::string("failed to locate Zorvane executable: ") + error.what());
      }
    }
    util::Command spawn(command.front());
    spawn.args(std::vector<std::string>(command.begin() + 1, command.end()))
        .arg("--root")
        .arg(service->root().string())
        .set_stdin(util::Stdio::piped())
        .set_stdout(util::Stdio::piped())
        .set_stderr(util::Stdio::inherit())
        .kill_on_drop(util::KillOnDrop::Process);
    // The command is copied into the lambda so the spawn can run on the blocking pool when there
    // is one, and otherwise on the loop's thread.
    auto start = [spawn] { return std::make_shared<util::Child>(spawn.spawn()); };
    try {
      // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
      if (blocking) {
        child = co_await async::run_blocking(blocking, start);
      } else {
        child = start();
      }
    } catch (const error::Error& error) {
      throw AttemptFailed(std::string("failed to launch worker: ") + error.what());
    }
  }
  if (!child->stdin_pipe()) throw AttemptFailed("worker stdin was unavailable");
  if (!child->stdout_pipe()) throw AttemptFailed("worker stdout was unavailable");
  // Only stdout moves into Asio for asynchronous reads; the stdin pipe stays owned by the child.
  asio::posix::stream_descriptor output(loop, child->stdout_pipe().release());
  std::string buffer;
  WorkerOutcome outcome;
  while (true) {
    boost::system::error_code failure;
    const std::size_t length = co_await asio::async_read_until(output, asio::dynamic_buffer(buffer), '\n',
                                                               asio::redirect_error(asio::use_awaitable, failure));
    std::string line;
    bool at_end = false;
    if (failure && failure != asio::error::eof) {
      throw AttemptFailed("failed reading worker output: " + failure.message());
    }
    // At end of stream, the unread bytes form a last line that has no line feed. A non-empty
    // remainder is processed like any other line and the loop reads again. That read then finds an
    // empty buffer and waits for the exit status.
    if (failure) {
      at_end = true;
      line = std::move(buffer);
      buffer.clear();
      if (line.empty()) {
        // The worker is ending: its status decides.
        output.close();
        // The raw pointer stays valid because `child` lives in this frame until the wait returns.
        util::Child* ending = child.get();
        auto wait = [ending] { return std::optional<util::ExitStatus>(ending->wait()); };
        auto waited = co_await async::attempt<error::Error>([&]() -> async::Task<std::optional<util::ExitStatus>> {
          if (!blocking) co_return wait();
          co_return co_await async::run_blocking(blocking, wait);
        });
        if (!waited) throw AttemptFailed("failed waiting for worker: " + waited.failure());
        if (!(*waited)->success()) throw AttemptFailed("worker exited with " + (*waited)->to_string());
        co_return WorkerOutcome{outcome.was_ready, true};
      }
    } else {
      // `length` counts up to and including the line feed, which is cut off; bytes read past it
      // stay for the next line. For example, a buffer "a\nb" gives length 2, line "a" and
      // remaining buffer "b".
      line = buffer.substr(0, length - 1);
      buffer.erase(0, length);
    }
    std::variant<WorkerMessage, std::string> read = read_worker_line(line);
    if (auto* refusal = std::get_if<std::string>(&read)) throw AttemptFailed(*refusal);
    WorkerMessage message = std::move(std::get<WorkerMessage>(read));
    std::shared_ptr<FileService> service = weak.lock();
    if (!service) co_return WorkerOutcome{outcome.was_ready, false};
    if (std::holds_alternative<worker_message::Ready>(message)) {
      outcome.was_ready = true;
    } else if (auto* events = std::get_if<worker_message::Events>(&message)) {
      co_await service->publish_watcher_events(std::move(events->events));
    } else if (auto* reset = std::get_if<worker_message::Reset>(&message)) {
      print_line(options, "File watcher requested reconciliation: " + reset->error);
      service->publish_reset();
    } else if (auto* failed = std::get_if<worker_message::Failed>(&message)) {
      print_line(options, "File watcher unavailable: " + failed->error);
      co_return WorkerOutcome{outcome.was_ready, failed->retry};
    }
    if (at_end) buffer.clear();
  }
}

}  // namespace

std::variant<WorkerMessage, std::string> read_worker_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!utf8::is_valid(line)) return std::string("failed reading worker output: stream did not contain valid UTF-8");
  try {
    return json::decode<WorkerMessage>(line);
  } catch (const json::DecodeError& error) {
    return std::string("invalid worker message: ") + error.what();
  }
}

async::Task<void> supervise(std::weak_ptr<FileService> weak, SupervisorOptions options) {
  for (unsigned attempt = 0;; ++attempt) {
    // With max_attempts 5 and delay_unit 250, attempts 0 to 3 are followed by waits of 250, 500,
    // 750 and 1000 ms. After attempt 4 the wait is skipped, and the loop returns here with attempt
    // 5 to print the stop line.
    if (attempt >= options.max_attempts) {
      print_line(options, "File watcher worker stopped after " + std::to_string(options.max_attempts) +
                              " attempts; workspace APIs remain available");
      co_return;
    }
    if (weak.expired()) co_return;
    // Nothing leaves the supervisor: a foreign failure (allocation, Asio) counts as a failed attempt.
    auto step = [&]() -> async::Task<WorkerOutcome> { co_return co_await run_worker_process(weak, options); };
    // Any std::exception from the attempt becomes outcome {false, true}: it is printed, no reset
    // is published, and the attempt is retried.
    auto run = co_await async::attempt<std::exception>(step);
    WorkerOutcome outcome{false, true};
    if (!run) {
      print_line(options, "File watcher worker failed: " + run.failure());
    } else {
      outcome = *run;
    }
    std::shared_ptr<FileService> service = weak.lock();
    if (!service) co_return;
    // A worker that reached ready and then stopped may have missed changes, so the service is told
    // to reconcile.
    if (outcome.was_ready) service->publish_reset();
    // The service is released before the pause, so the wait does not keep it alive.
    service.reset();
    if (!outcome.retry) co_return;
    if (attempt + 1 >= options.max_attempts) continue;
    const std::chrono::milliseconds delay = options.delay_unit * (attempt + 1);
    if (options.pause) {
      co_await options.pause(delay);
    } else {
      co_await async::sleep_for(delay);
    }
  }
}

void spawn_supervisor(const std::shared_ptr<FileService>& service, asio::any_io_executor loop,
                      SupervisorOptions options) {
  asio::co_spawn(async::new_strand(loop), supervise(service, std::move(options)), asio::detached);
}

}  // namespace zorvane::app::workspace
