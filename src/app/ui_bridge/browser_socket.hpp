#pragma once

// One browser tab's socket on the UI bridge (GET /api/ui/stream?client_id=...), after the route
// admitted it: registers the client, sends {"type":"ready","protocol":"zorvane.ui","version":1,
// "client_id":...}, then sends each command queued to the client as {"type":"command",
// "command":{...}} and records what the tab reports: {"type":"observation","revision","state"}
// and {"type":"result","command_id","status","result"?,"error"?}. A frame that is not one of them
// is dropped and the connection stays. It ends when the tab goes, a send fails, or a newer
// connection takes the client id; then the client is unregistered (its pending commands are
// interrupted unless the newer connection already did that).

#include "app/ui_bridge/bridge.hpp"
#include "http/websocket.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::app::ui_bridge {

// What a tab reports in a text frame. Members other than those read are ignored; "result" and
// "error" absent or null read as nothing.
struct TabObservation {
  std::uint64_t revision = 0;
  nlohmann::json state;
};
struct TabResult {
  std::uint64_t command_id = 0;
  ResultStatus status = ResultStatus::Completed;
  std::optional<nlohmann::json> result;
  std::optional<nlohmann::json> error;
};
using TabReport = std::variant<TabObservation, TabResult>;

// The report a frame holds, or nothing when it is not one (not JSON, another type, a member
// missing or of the wrong kind, an unknown status).
std::optional<TabReport> read_report(std::string_view text);

// Records in the bridge what the frame `text` of the tab `client_id` reports; a frame that is no
// report changes nothing.
void record_report(UiBridge& bridge, const std::string& client_id, std::string_view text);

// The largest message a tab sends: its page state or a command's result.
inline constexpr std::size_t kTabMessageLimit = std::size_t{4} << 20;

async::Task<void> browser_stream(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<UiBridge> bridge,
                                 std::string client_id);

}  // namespace zorvane::app::ui_bridge
