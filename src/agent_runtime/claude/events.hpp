#pragma once

// How the Claude runtime reports: every event is a type and a payload built as a sorted JSON map,
// so a payload's keys go out in ascending byte order. A fatal session error is always the pair
// "session.error" and "session.status" with status "error" (publish_failure).

#include "agent_runtime/event_log.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace zorvane::agent_runtime::claude {

using Json = nlohmann::json;

// Publishes one event; the payload keeps its (sorted) key order.
void publish(const EventPublisher& publisher, std::string_view type, const Json& payload);

// "session.status" {"status", "detail"}.
void publish_status(const EventPublisher& publisher, std::string_view status, std::string_view detail);

// "session.error" {"message"}, then "session.status" {"status": "error", "detail": message}.
// Whether the session ends is the caller's decision.
void publish_failure(const EventPublisher& publisher, std::string_view message);

}  // namespace zorvane::agent_runtime::claude
