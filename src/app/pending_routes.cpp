#include "app/pending_routes.hpp"

#include <array>

namespace zorvane::app {

namespace {

using http::Method;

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

std::span<const RouteRow> run_file_routes() { return kRunFileRows; }
std::span<const RouteRow> web_preview_routes() { return kWebPreviewRows; }

}  // namespace zorvane::app
