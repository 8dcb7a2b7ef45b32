#include "app/status.hpp"

#include "json/codec.hpp"
#include "utf8/utf8.hpp"

namespace zorvane::app {

http::Response status(const AppState& state) {
  StatusResponse answer{"zorvane", ZORVANE_VERSION, utf8::lossy(state.root.native())};
  return http::json_response(http::Status::ok, json::to_compact(answer));
}

}  // namespace zorvane::app
