/*
 * Gives each feature its own read-only view of AppState. Most views are fresh shared_ptr<const>
 * objects holding the values of just the fields that feature's routes use. The preview sessions
 * instead get a plain value that also carries two callbacks.
 */
#include "app/contexts.hpp"

#include <memory>

namespace zorvane::app {

workspace::ContextRef workspace_context(const AppState& state) {
  return std::make_shared<const workspace::Context>(
      workspace::Context{.files = state.files, .blocking = state.blocking});
}

ui_bridge::ContextRef ui_bridge_context(const AppState& state) {
  return std::make_shared<const ui_bridge::Context>(ui_bridge::Context{.ui_bridge = state.ui_bridge});
}

realtime::ContextRef realtime_context(const AppState& state) {
  return std::make_shared<const realtime::Context>(realtime::Context{.events = state.events, .files = state.files});
}

terminals::ContextRef terminals_context(const AppState& state) {
  return std::make_shared<const terminals::Context>(terminals::Context{
      .root = state.root,
      .blocking = state.blocking,
      .daemon = state.daemon_link(),
      .catalog = state.catalog,
  });
}

runs::ContextRef runs_context(const AppState& state) {
  return std::make_shared<const runs::Context>(runs::Context{
      .root = state.root,
      .blocking = state.blocking,
      .daemon = state.daemon_link(),
      .catalog = state.catalog,
      .files = state.files,
      .resources = state.resources,
  });
}

previews::SessionContext previews_context(const AppState& state) {
  // Both callbacks capture by value what they use (the bus and the upstreams handle), not the
  // AppState, so they do not refer back to the state passed in. `changed` publishes
  // "sessions.changed" on each call.
  return previews::SessionContext{
      .root = state.root,
      .blocking = state.blocking,
      .registry = state.previews,
      .files = state.files,
      .app_url = state.url,
      .app_port = state.port,
      .changed = [events = state.events] { events.send(AppEvent::SessionsChanged); },
      // Kept connections to its server go with it.
      .closed = [upstreams = state.upstreams](std::uint16_t port) { upstreams->forget(port); },
  };
}

account::ContextRef account_context(const AppState& state) {
  // Account routes get daemon_paths rather than a DaemonLink, plus the control base URL, HTTP
  // client, identity origin and sign-in fields.
  return std::make_shared<const account::Context>(account::Context{
      .daemon_paths = state.daemon_paths,
      .blocking = state.blocking,
      .control_base_url = state.control_base_url,
      .http_client = state.http_client,
      .identity_origin = state.identity_origin,
      .cloud_auth = state.cloud_auth,
      .sign_in = state.sign_in,
  });
}

}  // namespace zorvane::app
