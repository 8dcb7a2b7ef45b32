/*
 * Finishes the run-handler fixture. Opening builds the daemon state on top of the service
 * fixture's own open, and the destructor drops that state first. describe turns any non-answer
 * result into text, and registration copies the fixture's request and then swaps in a chosen
 * target.
 */
#include "run_handlers_fixture.hpp"

namespace zorvane::daemon::server::test {

namespace fs = std::filesystem;

RunHandlersFixture::~RunHandlersFixture() {
  // Before the service and the loops it runs on go.
  state.reset();
}

void RunHandlersFixture::open() {
  // The service has to be open before the state is built, because the state is handed the service
  // and the pool's executor.
  ServiceFixture::open();
  state = std::make_shared<DaemonState>(paths, "daemon-test", service, terminal::TerminalEventSender{},
                                        pool.get_executor());
}

std::string RunHandlersFixture::describe(const HandlerResult& result) {
  if (const auto* error = std::get_if<ErrorAnswer>(&result)) return error->code + ": " + error->message;
  if (const auto* error = std::get_if<ErrorThenClose>(&result))
    return "then close " + error->code + ": " + error->message;
  if (const auto* end = std::get_if<EndConnection>(&result)) return "end: " + end->failure;
  return "answer";
}

daemon_api::protocol::RegisterRunRequest RunHandlersFixture::registration(const std::string& id,
                                                                          const fs::path& run_file,
                                                                          daemon_api::protocol::RunTarget target) {
  daemon_api::protocol::RegisterRunRequest r = request(id, run_file);
  // Only the target changes; the id and the run file come from the fixture's request.
  r.target = std::move(target);
  return r;
}

}  // namespace zorvane::daemon::server::test
