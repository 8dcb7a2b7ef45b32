/*
 * Waits for a provider runtime to signal readiness by racing the event receiver, the runtime's end
 * watch, the persister's failure watch and a fixed deadline, where the first to complete decides
 * the outcome. An idle "session.status" event ends the wait. Any other event is scanned by
 * provider_startup_detail, which picks a payload field by event type, so a timeout can quote the
 * last start-up text seen. Every other outcome becomes a util::Error naming the provider.
 */
#include "agent_runtime/worker/readiness.hpp"

#include "agent_runtime/worker/waits.hpp"
#include "async/sleep.hpp"
#include "util/error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <variant>

namespace zorvane::agent_runtime::worker {

using namespace boost::asio::experimental::awaitable_operators;

std::optional<std::string> provider_startup_detail(const RuntimeEvent& event) {
  const char* field = nullptr;
  if (event.type == "session.error" || event.type == "runtime.protocol_error" || event.type == "runtime.stderr") {
    field = "message";
  } else if (event.type == "session.status") {
    field = "detail";
  } else {
    return std::nullopt;
  }
  if (!event.payload.is_object()) return std::nullopt;
  const auto found = event.payload.find(field);
  // A field that is present but not a string is ignored, so the caller keeps whatever detail it
  // had before.
  if (found == event.payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

namespace {

bool reports_idle(const RuntimeEvent& event) {
  if (event.type != "session.status" || !event.payload.is_object()) return false;
  const auto status = event.payload.find("status");
  // The is_string check must come first because get_ref throws on a type mismatch.
  return status != event.payload.end() && status->is_string() && status->get_ref<const std::string&>() == "idle";
}

using async::sleep_until;

}  // namespace

async::Task<void> wait_for_provider_ready(std::string provider, std::chrono::seconds limit,
                                          async::Watch<TaskEnd> runtime, EventBroadcast::Receiver& events,
                                          async::Watch<PersisterEnd> persister) {
  // The deadline is fixed once, so a steady flow of unrelated or lagged events cannot extend the
  // wait; with a 30-second limit it fires 30 seconds after entry.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> detail;
  for (;;) {
    // The variant's index follows operand order (0 event, 1 runtime end, 2 persister failure, 3
    // timer), and the operands that lose are cancelled.
    auto next = co_await (events.recv() || task_ended(runtime) || persister_failed(persister) || sleep_until(deadline));
    if (auto* received = std::get_if<0>(&next)) {
      using Status = EventBroadcast::Received::Status;
      if (received->status == Status::Closed) {
        throw util::Error(provider + " event stream closed before becoming ready");
      }
      // A lag carries no event, so the loop just waits for the next one.
      if (received->status == Status::Lagged) continue;
      const RuntimeEvent& event = received->value->event();
      if (reports_idle(event)) co_return;
      // Only the latest detail is kept; a later message replaces an earlier one.
      if (auto text = provider_startup_detail(event)) detail = std::move(text);
    } else if (auto* ended = std::get_if<1>(&next)) {
      // An end with no failure text means the runtime returned normally without ever going idle.
      if (!ended->failure) throw util::Error(provider + " exited before becoming ready");
      throw util::Error(provider + " runtime failed before becoming ready: " + *ended->failure);
    } else if (auto* failure = std::get_if<2>(&next)) {
      throw util::Error(*failure);
    } else {
      // For example, provider "p", a 30-second limit and a last detail "auth" give "p did not
      // complete its initialization handshake within 30 seconds; last provider event: auth".
      throw util::Error(fmt::format("{} did not complete its initialization handshake within {} seconds{}", provider,
                                    limit.count(), detail ? "; last provider event: " + *detail : ""));
    }
  }
}

}  // namespace zorvane::agent_runtime::worker
