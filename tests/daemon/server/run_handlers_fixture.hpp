#pragma once

// A daemon state for the run handlers: a run service over a real SQLite catalog in a temporary
// state root (its monitor rescans only at start and after a roots change, so revisions can be
// counted), an event loop on its own thread and a blocking pool.

#include "../run_service/service_fixture.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

namespace zorvane::daemon::server::test {

class RunHandlersFixture : public run_service::test::ServiceFixture {
 protected:
  ~RunHandlersFixture() override;

  // Opens the run service over `runs_dir` (run files written before are indexed), waits for the
  // monitor's first pass and builds the daemon state.
  void open();

  // The answer body of a handler result; fails the test for any other ending.
  template <class Body>
  Body answer(const HandlerResult& result) {
    const auto* body = std::get_if<daemon_api::protocol::ResponseBody>(&result);
    if (!body) {
      ADD_FAILURE() << "no answer: " << describe(result);
      return Body{};
    }
    const auto* typed = std::get_if<Body>(body);
    if (!typed) {
      ADD_FAILURE() << "answer of another kind";
      return Body{};
    }
    return *typed;
  }
  // "code: message" of an error answer, or a description of any other ending.
  static std::string describe(const HandlerResult& result);

  daemon_api::protocol::RegisterRunRequest registration(const std::string& id, const std::filesystem::path& run_file,
                                                        daemon_api::protocol::RunTarget target);
  // A registration whose target is this test process.
  daemon_api::protocol::RegisterRunRequest registration(const std::string& id, const std::filesystem::path& run_file) {
    return request(id, run_file);
  }

  SharedState state;
};

}  // namespace zorvane::daemon::server::test
