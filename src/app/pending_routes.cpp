/*
 * Serves this group of routes as one fixed table of rows. Every row is Open and answers through
 * pending with the one shared label in kRunFiles, so all ten endpoints report the same missing
 * subsystem.
 */
#include "app/pending_routes.hpp"

#include <array>

namespace zorvane::app {

namespace {

using http::Method;

constexpr std::string_view kRunFiles = "run files, resources and reports";
// The array's element type and size are deduced from the braced rows.
constexpr std::array kRunFileRows = {
    RouteRow{Method::post, "/api/resources/resolve", Access::Open, pending(kRunFiles)},
    RouteRow{Method::get, "/api/run-resources", Access::Open, pending(kRunFiles)},
    RouteRow{Method::get, "/api/file", Access::Open, pending(kRunFiles)},
    RouteRow{Method::get, "/api/artifact-image", Access::Open, pending(kRunFiles)},
    RouteRow{Method::get, "/api/root-file", Access::Open, pending(kRunFiles)},
    RouteRow{Method::post, "/api/reports/import", Access::Open, pending(kRunFiles)},
    RouteRow{Method::get, "/api/transcript", Access::Open, pending(kRunFiles)},
    RouteRow{Method::get, "/api/transcript-image", Access::Open, pending(kRunFiles)},
    RouteRow{Method::get, "/api/agent-session", Access::Open, pending(kRunFiles)},
    RouteRow{Method::get, "/api/agent-session-image", Access::Open, pending(kRunFiles)},
};

}  // namespace

// The span views a namespace-scope constant, so callers may keep it for the program's whole life.
std::span<const RouteRow> run_file_routes() { return kRunFileRows; }

}  // namespace zorvane::app
