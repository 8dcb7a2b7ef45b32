#include "app/forwarding/forward.hpp"
#include "app/previews/failure.hpp"
#include "app/previews/sessions.hpp"
#include "async/blocking.hpp"
#include "http/extract.hpp"
#include "json/record.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "world/config.hpp"
#include "world/transport.hpp"

#include <exception>
#include <optional>
#include <system_error>

namespace zorvane::app::previews {

namespace {

namespace fs = std::filesystem;

struct OpenWorldRequest {
  std::string dir;
  ZORVANE_RECORD(OpenWorldRequest, ZORVANE_FIELD(dir))
};

// What the open of a world starts.
struct WorldPlan {
  fs::path dir;
  std::vector<std::string> command;
  world::EnvList env;
  previews::PreviewKind kind;
  std::uint16_t port = 0;
};

WorldPlan plan_world(const fs::path& root, const std::string& dir) {
  WorldPlan plan;
  plan.dir = path_in_root(root, dir, "world dir", "world dir is outside the app root");
  world::WorldConfig config;
  try {
    config = world::from_file(plan.dir / "world.toml");
  } catch (const error::Error& e) {
    throw OpenRefused(http::Status::bad_request, e.what());
  }
  if (!config.run.command) throw OpenRefused(http::Status::bad_request, "world.toml has no [run].command");
  plan.command = *config.run.command;
  plan.kind = previews::WorldKind{utf8::lossy_path(plan.dir), config.name};
  try {
    plan.port = free_port();
  } catch (const util::Error& e) {
    throw OpenRefused(http::Status::internal_server_error, e.what());
  }
  const world::TransportSettings transport = world::TransportSettings::from_config(config);
  if (transport.kind == world::TransportKind::Dds) {
    plan.env = world::dds_env(transport.domain_id(plan.port), transport.network_interface);
  }
  return plan;
}

}  // namespace

fs::path path_in_root(const fs::path& root, const std::string& relative, const std::string& what,
                      const std::string& outside) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root / fs::path(relative), ec);
  if (ec) throw OpenRefused(http::Status::bad_request, what + ": " + util::os_error_text(ec.value()));
  auto inner = canonical.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++inner) {
    if (inner == canonical.end() || *inner != *part) throw OpenRefused(http::Status::forbidden, outside);
  }
  return canonical;
}

async::Task<http::Response> open_world_handler(SessionContext context, http::Exchange& exchange) {
  const auto request = http::read_json<OpenWorldRequest>(exchange);
  auto plan = [root = context.root, dir = request.dir] { return plan_world(root, dir); };
  std::optional<WorldPlan> planned;
  std::optional<http::Response> refused;
  try {
    planned = co_await async::run_blocking(context.blocking, plan);
  } catch (const OpenRefused& e) {
    refused = forwarding::error_response(e.status(), e.what());
  } catch (const std::exception& e) {
    // A failed blocking task (foreign code included).
    refused = forwarding::error_response(http::Status::internal_server_error, e.what());
  }
  if (refused) co_return std::move(*refused);
  co_return co_await open_session(context, planned->dir, std::move(planned->command), std::move(planned->env),
                                  std::move(planned->kind), planned->port);
}

}  // namespace zorvane::app::previews
