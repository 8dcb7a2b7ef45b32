#include "async/blocking.hpp"
#include "async/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::async {
namespace {

// The work runs on a pool thread and the caller resumes on its loop thread, with the value (one
// that can only be moved), after void work, or with what the work threw; the work's captures are
// released once.
TEST(RunBlocking, RunsOnThePoolAndResumesTheCallerOnItsLoop) {
  Runtime runtime(1, 2);
  const std::vector<std::string> failures =
      runtime.block_on([](asio::any_io_executor pool) -> Task<std::vector<std::string>> {
        std::vector<std::string> failures;
        const std::thread::id loop = std::this_thread::get_id();
        std::thread::id worked_on;
        // Held by the work too, which must be destroyed exactly once.
        const auto held = std::make_shared<int>(0);
        auto value = [&worked_on, held] {
          worked_on = std::this_thread::get_id();
          return std::make_unique<std::string>("answer");
        };
        const std::unique_ptr<std::string> answer = co_await run_blocking(pool, std::move(value));
        if (*answer != "answer") failures.push_back("value: " + *answer);
        if (worked_on == loop) failures.push_back("the work ran on the loop");
        if (std::this_thread::get_id() != loop) failures.push_back("value: resumed off the loop");

        bool ran = false;
        co_await run_blocking(pool, [&ran, held] { ran = true; });
        if (!ran) failures.push_back("void: the work did not run");
        if (std::this_thread::get_id() != loop) failures.push_back("void: resumed off the loop");

        auto fail = []() -> int { throw std::runtime_error("work failed"); };
        try {
          co_await run_blocking(pool, fail);
          failures.push_back("throw: the failure did not reach the caller");
        } catch (const std::runtime_error& error) {
          if (std::string(error.what()) != "work failed") failures.push_back(std::string("throw: ") + error.what());
        }
        if (std::this_thread::get_id() != loop) failures.push_back("throw: resumed off the loop");
        if (held.use_count() != 1) failures.push_back("the work was released " + std::to_string(held.use_count()));
        co_return failures;
      });
  EXPECT_EQ(failures, std::vector<std::string>());
}

}  // namespace
}  // namespace zorvane::async
