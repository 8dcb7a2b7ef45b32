/*
 * Serves files compiled into the program: a request path loses its leading slashes and is looked
 * up in a table, and a match goes out typed by its extension and cached by its folder.
 */
#include "app/assets/serve_asset.hpp"

#include "utf8/utf8.hpp"

#include <string>

namespace zorvane::app::assets {

namespace {

namespace field = boost::beast::http;

constexpr std::string_view kNoUi = "Not found. Build the UI with `npm run build` in app/ to serve it here.";

// Table paths carry no leading slash, so "/app.js" and "//app.js" both become "app.js".
std::string_view trim_leading_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

}  // namespace

std::string_view content_type(std::string_view path) {
  std::size_t dot = path.rfind('.');
  // Without a dot the whole path stands as the extension; with several, only the last counts, so
  // "a.tar.gz" gives "gz".
  std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (extension == "html") return "text/html; charset=utf-8";
  if (extension == "js") return "text/javascript";
  if (extension == "css") return "text/css";
  if (extension == "json" || extension == "map") return "application/json";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "png") return "image/png";
  if (extension == "ico") return "image/x-icon";
  if (extension == "woff" || extension == "woff2") return "font/woff2";
  return "application/octet-stream";
}

http::Response serve_asset(std::string_view path, const EmbeddedFile& file) {
  http::Response response = http::respond(http::Status::ok, content_type(path), std::string(file.data));
  // Files under assets/ are cached for a year; anything else is checked again on each load.
  response.set(field::field::cache_control,
               path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  return response;
}

http::Response static_response(std::span<const EmbeddedFile> table, std::string_view request_path) {
  std::string_view path = trim_leading_slashes(request_path);
  if (path.empty()) path = "index.html";
  if (const EmbeddedFile* file = find(table, path)) return serve_asset(path, *file);
  if (path.starts_with("api/")) return http::text_response(http::Status::not_found, "API route not found");
  // A dotless path such as "sessions/abc" gets the UI's index page; a missing "x.js" gets the
  // not-found text.
  if (path.find('.') == std::string_view::npos) {
    if (const EmbeddedFile* page = find(table, "index.html")) return serve_asset("index.html", *page);
  }
  return http::text_response(http::Status::not_found, std::string(kNoUi));
}

http::Response replay_asset_response(std::span<const EmbeddedFile> table, std::string_view request_path) {
  std::string_view path = trim_leading_slashes(request_path);
  if (path.empty()) path = "index.html";
  if (const EmbeddedFile* file = find(table, path)) return serve_asset(path, *file);
  return http::text_response(http::Status::not_found, "Replay UI asset not found");
}

http::Response replay_index_response(std::span<const EmbeddedFile> table, std::string_view prefix) {
  const EmbeddedFile* page = find(table, "index.html");
  if (!page) {
    return http::text_response(http::Status::not_found, "Replay UI assets are missing. Restore app/replay-ui.");
  }
  std::string html = utf8::lossy(page->data);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  const std::string base = std::string(prefix) + "/";
  if (std::size_t head = html.find("<head>"); head != std::string::npos) {
    // Six is the length of "<head>", so the tag lands right after the first one; a page without it
    // is sent unchanged.
    html.insert(head + 6, "\n    <base href=\"" + base + "\" />");
  }
  return http::respond(http::Status::ok, "text/html; charset=utf-8", std::move(html));
}

}  // namespace zorvane::app::assets
