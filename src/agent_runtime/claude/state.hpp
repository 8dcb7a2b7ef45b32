#pragma once

// What the runtime remembers about one session. Owned by the session loop alone (no locks); the
// output mapping, turn results and rewind change it through the loop.

#include "agent_runtime/claude/events.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::agent_runtime::claude {

// A can_use_tool request of Claude that the user has not answered yet.
struct PendingPermission {
  // Claude's "request_id"; the answer must carry it.
  std::string request_id;
  // The tool input Claude proposed, sent back unchanged when the user allows.
  Json input;
};

// One user message written to Claude, with the uuid of its entry in Claude's transcript once
// known.
struct TurnRecord {
  std::string message_id;
  std::string prompt;
  std::optional<std::string> checkpoint_id;
  bool operator==(const TurnRecord&) const = default;
};

struct RuntimeState {
  // send_message commands taken before Claude confirmed initialization: (text, message id).
  std::vector<std::pair<std::string, std::string>> pending_messages;
  // Message ids of user messages sent while a turn was running.
  std::vector<std::string> queued_message_ids;
  // One per user message written to Claude, in the order sent.
  std::vector<TurnRecord> turns;
  // The checkpoint ids of `turns`, kept across turns so that a long session's turn does not gather
  // them again; nothing until gathered, and after `turns` was replaced. A store lookup on the
  // blocking pool reads it while the loop waits for that lookup.
  std::shared_ptr<std::set<std::string>> checkpoint_ids;
  // The assistant message being streamed.
  std::optional<std::string> assistant_message_id;
  // The message id of the user message whose turn is running.
  std::optional<std::string> active_turn_id;
  std::map<std::string, PendingPermission> pending_permissions;
  std::set<std::string> seen_message_ids;
  // Numbers interrupt and file-rewind requests, so no two requests share a number.
  std::uint64_t control_request_counter = 0;
  bool initialized = false;
  // A write to Claude failed while the output was handled (the messages held until it was ready):
  // the loop ends as after a command's failed write.
  bool input_failed = false;
  bool interrupt_requested = false;
};

}  // namespace zorvane::agent_runtime::claude
