#pragma once

// Answers built from the embedded tables: one file, the UI fallback, the replay player's files
// and its page. Embedded files are sent from memory with no validators (no ETag, no
// Last-Modified), no compression and no ranges.

#include "app/assets/embedded_file.hpp"
#include "http/message.hpp"

#include <span>
#include <string_view>

namespace zorvane::app::assets {

// The Content-Type for the text after the path's last "." (html, js, css, json, map, svg, png,
// ico, woff, woff2; anything else application/octet-stream), compared exactly.
std::string_view content_type(std::string_view path);

// 200 with the file's bytes, its Content-Type, and Cache-Control "public, max-age=31536000,
// immutable" under "assets/" (hashed names), else "no-cache".
http::Response serve_asset(std::string_view path, const EmbeddedFile& file);

// The router's fallback, for any method: the request path as it arrived, leading "/" removed
// ("" is "index.html"), from the UI table; else 404 "API route not found" under "api/", 404
// "Not found. Build the UI with `npm run build` in app/ to serve it here." for a path with a
// ".", and the UI page for anything else (a page of the single-page app).
http::Response static_response(std::span<const EmbeddedFile> table, std::string_view request_path);

// One player file (leading "/" removed, "" is "index.html"), or 404 "Replay UI asset not found".
http::Response replay_asset_response(std::span<const EmbeddedFile> table, std::string_view path);

// The player page with `<base href="{prefix}/" />` after its first "<head>" (trailing "/" of the
// prefix removed first), 200 text/html without Cache-Control; 404 "Replay UI assets are missing.
// Restore app/replay-ui." without an index.html.
http::Response replay_index_response(std::span<const EmbeddedFile> table, std::string_view prefix);

}  // namespace zorvane::app::assets
