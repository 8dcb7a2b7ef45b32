#include "app/pending_routes.hpp"

#include <array>

namespace zorvane::app {

namespace {

using http::Method;

constexpr std::array kUiAgentRows = {
    RouteRow{Method::get, "/api.md", Access::Open, pending("UI agents")},
    RouteRow{Method::post, "/join", Access::JoinLoopback, pending("UI agents")},
    RouteRow{Method::get, "/observe", Access::UiSession, pending("UI agents")},
    RouteRow{Method::post, "/input", Access::UiSession, pending("UI agents")},
    RouteRow{Method::get, "/api/ui/stream", Access::UiDriverOrigin, pending("UI agents")},
};

constexpr std::array kLiveEventRows = {
    RouteRow{Method::get, "/api/events/stream", Access::Open, pending("live app events")},
};

constexpr std::string_view kDaemonLink = "daemon terminals and runs";
constexpr std::array kDaemonLinkRows = {
    RouteRow{Method::get, "/api/runtimes", Access::Open, pending(kDaemonLink)},
    RouteRow{Method::post, "/api/terminals", Access::Open, pending(kDaemonLink)},
    RouteRow{Method::delete_, "/api/terminals/{id}", Access::Open, pending(kDaemonLink)},
    RouteRow{Method::get, "/api/terminals/{id}/stream", Access::Open, pending(kDaemonLink)},
    RouteRow{Method::get, "/api/runs", Access::Open, pending(kDaemonLink)},
    RouteRow{Method::post, "/api/runs/{id}/stop", Access::Open, pending(kDaemonLink)},
};

constexpr std::string_view kRunFiles = "run files, resources and reports";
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

constexpr std::array kWebPreviewRows = {
    RouteRow{Method::get, "/api/web-previews/detect", Access::Open, pending("web previews")},
    RouteRow{Method::post, "/api/web-previews", Access::Open, pending("web previews")},
};

}  // namespace

std::span<const RouteRow> ui_agent_routes() { return kUiAgentRows; }
std::span<const RouteRow> live_event_routes() { return kLiveEventRows; }
std::span<const RouteRow> daemon_link_routes() { return kDaemonLinkRows; }
std::span<const RouteRow> run_file_routes() { return kRunFileRows; }
std::span<const RouteRow> web_preview_routes() { return kWebPreviewRows; }

}  // namespace zorvane::app
