/*
 * Dispatches each JSON line from Claude by its "type" and turns it into runtime events. Stream
 * events and assistant messages share RuntimeState::assistant_message_id, which
 * ensure_assistant_started creates when absent, so that deltas and tool starts name the same
 * message. Tool results become tool.updated events, with image references looked up on the
 * blocking pool. can_use_tool requests wait in pending_permissions, other control requests are
 * refused, and the initialize response marks the session ready and sends the messages held until
 * then.
 */
#include "agent_runtime/claude/output.hpp"

#include "agent_runtime/claude/json_fields.hpp"
#include "agent_runtime/claude/session.hpp"
#include "agent_runtime/claude/turns.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

#include <array>

namespace zorvane::agent_runtime::claude {

namespace {

// A tool block without a text "name" is labelled "Tool"; a missing input is passed to tool_summary
// as null but is published as an empty object.
Json tool_started(const Json& block, const std::string& message_id) {
  const std::string name = text_member(block, "name").value_or("Tool");
  const Json* input = member(block, "input");
  return Json{{"tool_call_id", member_or_null(block, "id")},
              {"message_id", message_id},
              {"name", name},
              {"summary", tool_summary(name, input == nullptr ? Json(nullptr) : *input)},
              {"input", input == nullptr ? Json::object() : *input}};
}

void handle_stream_event(Session& session, const Json& event) {
  const EventPublisher& publisher = session.publisher;
  RuntimeState& state = session.state;
  const std::optional<std::string> type = text_member(event, "type");
  // An absent "type" matches none of the branches, so the event is ignored.
  if (type == "message_start") {
    const Json* message = member(event, "message");
    // A start without a text id clears any earlier id, so the next ensure_assistant_started
    // generates a new "assistant-" one.
    state.assistant_message_id = message == nullptr ? std::nullopt : text_member(*message, "id");
  } else if (type == "content_block_start") {
    const Json* block = member(event, "content_block");
    const std::optional<std::string> kind = block == nullptr ? std::nullopt : text_member(*block, "type");
    if (kind == "text") {
      ensure_assistant_started(publisher, state);
    } else if (kind == "thinking") {
      const std::string id = ensure_assistant_started(publisher, state);
      publish(publisher, "reasoning.started", Json{{"message_id", id}});
    } else if (kind == "tool_use") {
      const std::string id = ensure_assistant_started(publisher, state);
      publish(publisher, "tool.started", tool_started(*block, id));
    }
  } else if (type == "content_block_delta") {
    const Json* delta = member(event, "delta");
    const Json none;
    const Json& fields = delta == nullptr ? none : *delta;
    const std::optional<std::string> kind = text_member(fields, "type");
    // Only text deltas ensure a started message; thinking and tool-input deltas publish the
    // current id as it stands, null when none is set.
    if (kind == "text_delta") {
      const std::string id = ensure_assistant_started(publisher, state);
      publish(publisher, "message.delta",
              Json{{"message_id", id}, {"delta", text_member(fields, "text").value_or("")}});
    } else if (kind == "thinking_delta") {
      publish(publisher, "reasoning.delta",
              Json{{"message_id", text_or_null(state.assistant_message_id)},
                   {"delta", text_member(fields, "thinking").value_or("")}});
    } else if (kind == "input_json_delta") {
      publish(publisher, "tool.input_delta",
              Json{{"message_id", text_or_null(state.assistant_message_id)},
                   {"delta", text_member(fields, "partial_json").value_or("")}});
    }
  }
}

void handle_assistant(Session& session, const Json& line) {
  const Json* message = member(line, "message");
  if (message == nullptr) return;
  // An id already set from stream events is kept, so the final message and its stream share one
  // message_id.
  if (!session.state.assistant_message_id) session.state.assistant_message_id = text_member(*message, "id");
  const Json* content = member(*message, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const Json& block : *content) {
    if (text_member(block, "type") != "tool_use") continue;
    const std::string id = ensure_assistant_started(session.publisher, session.state);
    publish(session.publisher, "tool.started", tool_started(block, id));
  }
}

// The line is taken by value so that each result's content can be moved out of it rather than
// copied.
async::Task<void> handle_tool_results(Session& session, Json line) {
  const std::optional<std::string> uuid = text_member(line, "uuid");
  Json* message = line.is_object() && line.contains("message") ? &line["message"] : nullptr;
  if (message == nullptr || !message->is_object() || !message->contains("content")) co_return;
  Json& content = (*message)["content"];
  if (!content.is_array()) co_return;
  for (Json& block : content) {
    if (text_member(block, "type") != "tool_result") continue;
    const Json* is_error = member(block, "is_error");
    const bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
    // Once the content is moved out, block still holds "tool_use_id" for the event below.
    Json result = block.is_object() && block.contains("content") ? std::move(block["content"]) : Json(nullptr);
    // The display text is computed before the lambda below captures result by move.
    const std::string output = display_content(result);
    Json images = Json::array();
    // Without a "uuid" or a resolver the result is still published, with an empty images array.
    if (uuid && session.resolver) {
      // Registering reads the manifest and checks every image's bytes: file and CPU work.
      auto find = [resolver = session.resolver, uuid = *uuid, result = std::move(result)] {
        try {
          return live_image_refs(*resolver, uuid, result);
        } catch (const util::Error&) {
          // An image that cannot be registered is left out, like one that fails its checks.
          return Json::array();
        }
      };
      images = co_await async::run_blocking(session.blocking, std::move(find));
    }
    publish(session.publisher, "tool.updated",
            Json{{"tool_call_id", member_or_null(block, "tool_use_id")},
                 {"status", failed ? "error" : "complete"},
                 {"output", output},
                 {"images", std::move(images)}});
  }
}

async::Task<void> refuse_request(ClaudeProcess& process, std::string request_id, std::string subtype) {
  const Json to_claude = Json{{"type", "control_response"},
                              {"response",
                               {{"subtype", "error"},
                                {"request_id", request_id},
                                {"error", "unsupported Claude control request: " + subtype}}}};
  co_await write_json(process, to_claude);
}

async::Task<void> handle_control_request(Session& session, const Json& line) {
  const std::string request_id = text_member(line, "request_id").value_or("");
  const Json* request = member(line, "request");
  const Json none;
  const Json& fields = request == nullptr ? none : *request;
  const Json* subtype = member(fields, "subtype");
  if (subtype != nullptr && subtype->is_string() && subtype->get<std::string>() == "can_use_tool") {
    const std::optional<std::string> tool_use_id = text_member(fields, "tool_use_id");
    // An empty or missing tool_use_id falls back to request_id; the same key replaces any pending
    // entry already stored under it.
    const std::string permission_id = tool_use_id && !tool_use_id->empty() ? *tool_use_id : request_id;
    const Json* given = member(fields, "input");
    const Json input = given == nullptr ? Json::object() : *given;
    session.state.pending_permissions.insert_or_assign(permission_id, PendingPermission{request_id, input});
    publish(session.publisher, "permission.requested",
            Json{{"permission_id", permission_id},
                 {"tool_name", text_member(fields, "tool_name").value_or("Tool")},
                 {"title", text_member(fields, "title").value_or("Claude requests permission")},
                 {"description",
                  text_member(fields, "description").value_or("Review the proposed tool input before continuing.")},
                 {"risk", input.dump(2)},
                 {"input", input},
                 {"suggestions", member_or_null(fields, "permission_suggestions")}});
    publish_status(session.publisher, "blocked", "Waiting for approval");
    co_return;
  }
  // dump() keeps the JSON quotes, so a subtype "interrupt" is refused as "unsupported Claude
  // control request: \"interrupt\"", and an absent one as "...: null".
  const std::string named = subtype == nullptr ? "null" : subtype->dump();
  // A refusal that cannot be written is ignored: the loop sees the broken pipe soon enough.
  co_await async::attempt<util::Error>(refuse_request(*session.process, request_id, named));
}

async::Task<void> handle_control_response(Session& session, const Json& line) {
  const Json* response = member(line, "response");
  const Json none;
  const Json& fields = response == nullptr ? none : *response;
  // Only the response to the runtime's own initialize request is handled; any other control
  // response is dropped.
  if (text_member(fields, "request_id") != "zorvane-initialize") co_return;
  if (text_member(fields, "subtype") != "success") {
    publish_failure(session.publisher, text_member(fields, "error").value_or("Claude initialization failed"));
    co_return;
  }
  session.state.initialized = true;
  publish_status(session.publisher, "idle", "Ready");
  // The held list is moved out and left empty before sending, so each held message is sent once,
  // in order.
  auto held = std::exchange(session.state.pending_messages, {});
  for (auto& [text, message_id] : held) {
    const async::Attempt<void> sent =
        co_await async::attempt<util::Error>(send_message(session, std::move(text), std::move(message_id)));
    if (!sent) {
      // The rest of the held messages are dropped.
      publish_failure(session.publisher, sent.failure());
      // input_failed records that queued input could not be delivered after initialization.
      session.state.input_failed = true;
      co_return;
    }
  }
}

}  // namespace

std::string ensure_assistant_started(const EventPublisher& publisher, RuntimeState& state) {
  // An id is generated only when none is set, yet message.started is published on each call, with
  // the same id each time.
  if (!state.assistant_message_id) state.assistant_message_id = "assistant-" + util::new_uuid();
  publish(publisher, "message.started", Json{{"message_id", *state.assistant_message_id}, {"role", "assistant"}});
  return *state.assistant_message_id;
}

std::string tool_summary(const std::string& name, const Json& input) {
  // The first of these keys that holds a text wins: {"command": "ls"} gives "ls"; with none of
  // them, or a non-object input, the tool name is the summary.
  for (const char* key : {"description", "command", "file_path", "path", "query", "pattern"}) {
    if (std::optional<std::string> text = text_member(input, key)) return *text;
  }
  return name;
}

std::string display_content(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Only elements with a text "text" are joined, by newlines: [{"text": "a"}, {"type": "image"},
  // {"text": "b"}] gives "a\nb".
  if (value.is_array()) {
    std::string joined;
    bool first = true;
    for (const Json& element : value) {
      const std::optional<std::string> text = text_member(element, "text");
      if (!text) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
    return joined;
  }
  // Any other value is pretty-printed, so a null result becomes "null".
  return value.dump(2);
}

async::Task<void> handle_output(Session& session, Json line) {
  const std::optional<std::string> type = text_member(line, "type");
  if (type == "stream_event") {
    // A line without "event" passes null, which matches no event type.
    handle_stream_event(session, member_or_null(line, "event"));
  } else if (type == "assistant") {
    handle_assistant(session, line);
  } else if (type == "user") {
    co_await handle_tool_results(session, std::move(line));
  } else if (type == "control_request") {
    co_await handle_control_request(session, line);
  } else if (type == "control_response") {
    co_await handle_control_response(session, line);
  } else if (type == "result") {
    co_await handle_result(session, line);
  } else if (type == "error") {
    publish_failure(session.publisher, text_member(line, "error").value_or("Claude protocol error"));
  } else if (type == "system") {
    publish(session.publisher, "provider.system", line);
  } else if (type == "rate_limit_event") {
    publish(session.publisher, "provider.rate_limit", line);
  } else {
    // Lines of unknown type, and lines without a text "type", are forwarded whole as
    // provider.event.
    publish(session.publisher, "provider.event", line);
  }
}

}  // namespace zorvane::agent_runtime::claude
