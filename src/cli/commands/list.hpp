#pragma once

#include "daemon_api/client/daemon_client.hpp"

#include <string>

namespace zorvane::cli::commands {

struct ListArgs {
  bool json = false;
  bool operator==(const ListArgs&) const = default;
};

// The table or the JSON array to print. Throws on failure.
std::string list_output(daemon_api::client::DaemonClient& client, const ListArgs& args);

}  // namespace zorvane::cli::commands
