/*
 * Opens a world preview from a JSON body naming a folder. The folder is resolved inside the app
 * root, and its world.toml must name a [run].command. A free port is taken, and for DDS transport,
 * environment derived from that port is added. The resulting OpenPlan is built inside a lambda
 * that open_planned runs. Every refusal is an OpenRefused carrying an HTTP status: 400 for an
 * unreadable folder or config, 403 for a folder outside the root, and 500 when no port can be had.
 * path_in_root and port_or_refuse sit outside the anonymous namespace.
 */
#include "app/previews/failure.hpp"
#include "app/previews/sessions.hpp"
#include "http/extract.hpp"
#include "json/record.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/no_follow.hpp"
#include "world/config.hpp"
#include "world/transport.hpp"

#include <system_error>

namespace zorvane::app::previews {

namespace {

namespace fs = std::filesystem;

struct OpenWorldRequest {
  std::string dir;
  ZORVANE_RECORD(OpenWorldRequest, ZORVANE_FIELD(dir))
};

OpenPlan plan_world(const fs::path& root, const std::string& dir) {
  OpenPlan plan;
  plan.working_dir = path_in_root(root, dir, "world dir", "world dir is outside the app root");
  world::WorldConfig config;
  try {
    // Only error::Error from the config reader becomes a 400 with its text; any other exception
    // leaves this function unchanged.
    config = world::from_file(plan.working_dir / "world.toml");
  } catch (const error::Error& e) {
    throw OpenRefused(http::Status::bad_request, e.what());
  }
  // A config without a run command is refused before a port is taken.
  if (!config.run.command) throw OpenRefused(http::Status::bad_request, "world.toml has no [run].command");
  plan.command = *config.run.command;
  plan.kind = previews::WorldKind{utf8::lossy_path(plan.working_dir), config.name};
  // The port is taken only once the config has passed, and the DDS domain below depends on it, so
  // the order matters.
  plan.port = port_or_refuse();
  const world::TransportSettings transport = world::TransportSettings::from_config(config);
  // Only DDS transport adds environment; its domain id is derived from the chosen port by the
  // transport settings.
  if (transport.kind == world::TransportKind::Dds) {
    plan.env = world::dds_env(transport.domain_id(plan.port), transport.network_interface);
  }
  return plan;
}

}  // namespace

fs::path path_in_root(const fs::path& root, const std::string& relative, const std::string& what,
                      const std::string& outside) {
  std::error_code ec;
  // canonical resolves "..", symlinks and absolute input, and fails when the path does not exist.
  // For example, root /app with relative "../etc" gives /etc, and relative "/tmp" replaces the
  // root entirely and gives /tmp; both then reach the 403 below.
  fs::path canonical = fs::canonical(root / fs::path(relative), ec);
  if (ec) throw OpenRefused(http::Status::bad_request, what + ": " + util::os_error_text(ec.value()));
  // The containment check runs on the canonical path, so a symlink inside the root that points out
  // of it is still refused.
  if (!util::relative_below(root, canonical)) throw OpenRefused(http::Status::forbidden, outside);
  return canonical;
}

std::uint16_t port_or_refuse() {
  try {
    return free_port();
  } catch (const util::Error& e) {
    throw OpenRefused(http::Status::internal_server_error, e.what());
  }
}

async::Task<http::Response> open_world_handler(SessionContext context, http::Exchange& exchange) {
  const auto request = http::read_json<OpenWorldRequest>(exchange);
  // Named: g++ 12 can destroy a lambda written inside a co_await expression twice.
  auto plan = [root = context.root, dir = request.dir] { return plan_world(root, dir); };
  co_return co_await open_planned(context, std::move(plan));
}

}  // namespace zorvane::app::previews
