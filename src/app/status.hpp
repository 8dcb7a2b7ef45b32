#pragma once

// GET /api/status: what the browser is talking to and which root it shows.

#include "app/route/row.hpp"
#include "app/state.hpp"
#include "http/message.hpp"
#include "json/record.hpp"

#include <span>
#include <string>

namespace zorvane::app {

struct StatusResponse {
  std::string name;
  std::string version;
  std::string root;  // not UTF-8 bytes replaced by U+FFFD
  ZORVANE_RECORD(StatusResponse, ZORVANE_FIELD(name), ZORVANE_FIELD(version), ZORVANE_FIELD(root))
};

// Always 200 with the compact StatusResponse; reads no query and no body.
http::Response status(const AppState& state);

// The row above.
std::span<const route::Row<AppStateRef>> status_routes();

}  // namespace zorvane::app
