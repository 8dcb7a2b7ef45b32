/*
 * Handles the end of a turn for the session loop. handle_result publishes the closing events and
 * usage, then awaits resolve_turn_checkpoints, and only after that advances the turn queue in
 * RuntimeState. resolve_turn_checkpoints tries joined runs of unresolved prompts against the
 * transcript store, through checkpoint_for on the session's lookup thread. The loop is suspended
 * during each lookup, so the shared checkpoint_ids set is read by the lookup and changed by the
 * loop only between lookups.
 */
#include "agent_runtime/claude/turns.hpp"

#include "agent_runtime/claude/json_fields.hpp"
#include "agent_runtime/claude/session.hpp"
#include "async/blocking.hpp"
#include "util/error.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <set>

namespace zorvane::agent_runtime::claude {

namespace asio = boost::asio;

namespace {

constexpr int kCheckpointPasses = 20;
constexpr std::chrono::milliseconds kCheckpointPause{25};

// Zero stands for a missing usage object or key, a negative integer and any non-integer. So 12
// gives 12, while -3 or 1.5 give 0.
std::uint64_t counter(const Json* usage, std::string_view key) {
  const Json* value = usage == nullptr ? nullptr : member(*usage, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return 0;
}

// A missing or non-numeric total_cost_usd reports 0.0.
double cost(const Json& line) {
  const Json* value = member(line, "total_cost_usd");
  return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

// A store lookup on the session's lookup thread: the uuid, nothing when not found, or the store's
// failure.
struct Lookup {
  std::optional<std::string> uuid;
  bool failed = false;
};

// `known` is shared, not copied: the loop changes it only once the lookup has ended.
async::Task<Lookup> checkpoint_for(Session& session, std::string prompt,
                                   std::shared_ptr<const std::set<std::string>> known) {
  // The lambda holds its own resolver pointer and prompt, so the store outlives the lookup. A
  // store util::Error becomes failed rather than an exception.
  auto find = [resolver = session.resolver, prompt = std::move(prompt), known = std::move(known)] {
    try {
      return Lookup{resolver->store().checkpoint_for_prompt(prompt, *known), false};
    } catch (const util::Error&) {
      return Lookup{std::nullopt, true};
    }
  };
  co_return co_await async::run_blocking(session.lookups, std::move(find));
}

}  // namespace

async::Task<void> resolve_turn_checkpoints(Session& session) {
  std::vector<TurnRecord>& turns = session.state.turns;
  // The set is gathered from turns once and only grown after that, so later calls skip this walk.
  if (!session.state.checkpoint_ids) {
    auto gathered = std::make_shared<std::set<std::string>>();
    for (const TurnRecord& turn : turns) {
      if (turn.checkpoint_id) gathered->insert(*turn.checkpoint_id);
    }
    session.state.checkpoint_ids = std::move(gathered);
  }
  std::set<std::string>& known = *session.state.checkpoint_ids;
  for (int pass = 1;; ++pass) {
    std::vector<std::pair<std::string, std::string>> found;
    std::size_t index = 0;
    // Example: A is resolved and B, C, D are not, so the run is B..D. It tries "B\nC\nD", then
    // "B\nC", then "B". If "B\nC" is found, B and C share that uuid and D is tried alone next. If
    // no window matches, the whole run is skipped this pass.
    while (index < turns.size()) {
      if (turns[index].checkpoint_id) {
        ++index;
        continue;
      }
      const std::size_t start = index;
      std::size_t end = start;
      while (end < turns.size() && !turns[end].checkpoint_id) ++end;
      std::size_t next = end;
      for (std::size_t window = end; window > start; --window) {
        std::string prompt;
        for (std::size_t i = start; i < window; ++i) {
          if (i > start) prompt += '\n';
          prompt += turns[i].prompt;
        }
        const Lookup lookup = co_await checkpoint_for(session, std::move(prompt), session.state.checkpoint_ids);
        // A store failure ends the whole resolution; this pass publishes nothing.
        if (lookup.failed) co_return;
        if (!lookup.uuid) continue;
        // The uuid joins the shared set before the next lookup reads it.
        known.insert(*lookup.uuid);
        for (std::size_t i = start; i < window; ++i) {
          turns[i].checkpoint_id = *lookup.uuid;
          found.emplace_back(turns[i].message_id, *lookup.uuid);
        }
        next = window;
        break;
      }
      index = next;
    }
    // Events go out only after the whole pass. So a failed lookup mid-pass publishes none of that
    // pass's finds, though they stay recorded in turns.
    for (const auto& [message_id, checkpoint_id] : found) {
      publish(session.publisher, "message.checkpoint",
              Json{{"message_id", message_id}, {"checkpoint_id", checkpoint_id}});
    }
    bool resolved = true;
    for (const TurnRecord& turn : turns) resolved = resolved && turn.checkpoint_id.has_value();
    if (resolved) co_return;
    // Unresolved turns wait kCheckpointPause on the loop's executor before the next pass, for up
    // to kCheckpointPasses passes.
    asio::steady_timer pause(co_await asio::this_coro::executor, kCheckpointPause);
    co_await pause.async_wait(asio::use_awaitable);
    if (pass == kCheckpointPasses) co_return;
  }
}

async::Task<void> handle_result(Session& session, const Json& line) {
  RuntimeState& state = session.state;
  const EventPublisher& publisher = session.publisher;
  const bool interrupted = state.interrupt_requested;
  const Json* is_error = member(line, "is_error");
  const bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();

  // exchange clears the open assistant message so it is completed only once. Interrupted takes
  // precedence over error, and error over complete.
  const std::optional<std::string> assistant = std::exchange(state.assistant_message_id, std::nullopt);
  if (assistant) {
    publish(publisher, "message.completed",
            Json{{"message_id", *assistant},
                 {"status", interrupted ? "interrupted"
                            : failed    ? "error"
                                        : "complete"}});
  }
  const Json* usage = member(line, "usage");
  publish(publisher, "usage.updated",
          Json{{"input_tokens", counter(usage, "input_tokens")},
               {"output_tokens", counter(usage, "output_tokens")},
               {"cache_creation_input_tokens", counter(usage, "cache_creation_input_tokens")},
               {"cache_read_input_tokens", counter(usage, "cache_read_input_tokens")},
               {"total_cost_usd", cost(line)}});
  // Awaited before the status is set, so checkpoint events come before this result's idle or
  // working status.
  if (session.resolver) co_await resolve_turn_checkpoints(session);

  std::optional<std::string> next;
  // Only the first queued message becomes the next turn; the rest leave the queue along with it.
  if (!state.queued_message_ids.empty()) next = state.queued_message_ids.front();
  state.queued_message_ids.clear();
  if (interrupted) {
    publish(publisher, "session.interrupted", Json::object());
    publish_status(publisher, "idle", "Interrupted");
  } else if (failed) {
    publish(publisher, "turn.error",
            Json{{"turn_id", text_or_null(state.active_turn_id)},
                 {"message_id", text_or_null(assistant)},
                 {"message", text_member(line, "result").value_or("Claude turn failed")}});
    publish_status(publisher, "idle", "Turn failed");
  } else if (next) {
    publish_status(publisher, "working", "Working");
  } else {
    publish_status(publisher, "idle", "Ready");
  }
  // After an interrupt or a failure no turn stays active, even with messages queued.
  state.active_turn_id = interrupted || failed ? std::nullopt : next;
  state.interrupt_requested = false;
}

}  // namespace zorvane::agent_runtime::claude
