/*
 * Thin wrappers that publish Claude runtime events, converting each sorted payload into the
 * ordered form the publisher takes, and emit a failure as an error event followed by an error
 * status.
 */
#include "agent_runtime/claude/events.hpp"

namespace zorvane::agent_runtime::claude {

void publish(const EventPublisher& publisher, std::string_view type, const Json& payload) {
  // The payload is already in sorted key order, which the ordered copy keeps.
  publisher.publish(type, nlohmann::ordered_json(payload));
}

void publish_status(const EventPublisher& publisher, std::string_view status, std::string_view detail) {
  publish(publisher, "session.status", Json{{"status", status}, {"detail", detail}});
}

void publish_failure(const EventPublisher& publisher, std::string_view message) {
  // The error event goes out before the status so that a reader sees the message before the status
  // changes.
  publish(publisher, "session.error", Json{{"message", message}});
  publish_status(publisher, "error", message);
}

}  // namespace zorvane::agent_runtime::claude
