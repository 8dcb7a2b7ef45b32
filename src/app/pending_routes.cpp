#include "app/pending_routes.hpp"

#include <array>

namespace zorvane::app {

namespace {

using http::Method;

constexpr std::array kWebPreviewRows = {
    RouteRow{Method::get, "/api/web-previews/detect", Access::Open, pending("web previews")},
    RouteRow{Method::post, "/api/web-previews", Access::Open, pending("web previews")},
};

}  // namespace

std::span<const RouteRow> web_preview_routes() { return kWebPreviewRows; }

}  // namespace zorvane::app
