#include "app/pending_routes.hpp"

#include <array>

namespace zorvane::app {

namespace {

using http::Method;

constexpr std::string_view kAgentSessions = "agent sessions";
constexpr std::array kAgentSessionRows = {
    RouteRow{Method::get, "/api/agent-sessions", Access::Open, pending(kAgentSessions)},
    RouteRow{Method::post, "/api/agent-sessions", Access::Open, pending(kAgentSessions)},
    RouteRow{Method::post, "/api/agent-sessions/{id}/attach", Access::Open, pending(kAgentSessions)},
    RouteRow{Method::get, "/api/agent-sessions/{id}/stream", Access::Open, pending(kAgentSessions)},
    RouteRow{Method::get, "/api/agent-sessions/{id}/artifacts/{artifact_id}", Access::Open, pending(kAgentSessions)},
    RouteRow{Method::delete_, "/api/agent-sessions/{id}", Access::Open, pending(kAgentSessions)},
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

constexpr std::string_view kWorkspaceFiles = "workspace files";
constexpr std::array kWorkspaceFileRows = {
    RouteRow{Method::get, "/api/fs/tree", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::get, "/api/fs/stat", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::get, "/api/fs/file", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::put, "/api/fs/file", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::patch, "/api/fs/entry", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::delete_, "/api/fs/entry", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::put, "/api/fs/directory", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::get, "/api/fs/raw", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::put, "/api/fs/raw", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::get, "/api/fs/html", Access::Open, pending(kWorkspaceFiles)},
    RouteRow{Method::post, "/api/fs/rescan", Access::Open, pending(kWorkspaceFiles)},
};

constexpr std::array kWebPreviewRows = {
    RouteRow{Method::get, "/api/web-previews/detect", Access::Open, pending("web previews")},
    RouteRow{Method::post, "/api/web-previews", Access::Open, pending("web previews")},
};

constexpr std::string_view kPreviewSessions = "world, replay and recording sessions";
constexpr std::array kPreviewSessionRows = {
    RouteRow{Method::get, "/api/run", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::post, "/api/worlds/open", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::post, "/api/replays", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::post, "/api/recordings/open", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/api/sessions", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::delete_, "/api/sessions/{id}", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}/ui", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}/ui/{*path}", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}/replay/info", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}/replay/external-view", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}/replay/external", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}/replay/external/{*path}", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}/replay/agent", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}/replay/workspace", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::get, "/sessions/{id}/replay/metadata", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::post, "/sessions/{id}/replay/seek", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::post, "/sessions/{id}/replay/speed", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::post, "/sessions/{id}/replay/skip-idle", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::post, "/sessions/{id}/replay/play", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::post, "/sessions/{id}/replay/pause", Access::Open, pending(kPreviewSessions)},
    RouteRow{Method::post, "/sessions/{id}/replay/play-range", Access::Open, pending(kPreviewSessions)},
};

}  // namespace

std::span<const RouteRow> agent_session_routes() { return kAgentSessionRows; }
std::span<const RouteRow> run_file_routes() { return kRunFileRows; }
std::span<const RouteRow> workspace_file_routes() { return kWorkspaceFileRows; }
std::span<const RouteRow> web_preview_routes() { return kWebPreviewRows; }
std::span<const RouteRow> preview_session_routes() { return kPreviewSessionRows; }

}  // namespace zorvane::app
