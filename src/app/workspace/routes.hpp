#pragma once

// The workspace file routes over the file service: tree, stat and rescan; reads of text windows,
// images and HTML pages; saves; moves, deletes and new folders.

#include "app/route/row.hpp"
#include "app/workspace/service.hpp"
#include "async/asio.hpp"
#include "http/message.hpp"
#include "json/record.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zorvane::app::workspace {

// What the routes use of the app.
struct Context {
  std::shared_ptr<FileService> files;
  // The blocking pool.
  boost::asio::any_io_executor blocking;
};
using ContextRef = std::shared_ptr<const Context>;

// The query of a chunked text read, of a workspace file or the app root's: a path, where to start
// and how much at most.
struct FileQuery {
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
  ZORVANE_RECORD(FileQuery, ZORVANE_FIELD(path), ZORVANE_FIELD(offset).defaulted(), ZORVANE_FIELD(limit))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

std::span<const route::Row<ContextRef>> routes();

// 200 with the bytes, or 304 when If-None-Match names their ETag (the SHA-256 of the bytes in
// quotes; "*" and weak validators never match); both with ETag and "Cache-Control: private,
// no-cache". The caller adds the content headers.
http::Response content_response(std::string body, const http::Request& request);

// content_response for an image of `type`, which never acts as the app's own origin: an image (an
// SVG may hold script) runs nothing ("Content-Security-Policy: sandbox; default-src 'none';
// style-src 'unsafe-inline'") and is never sniffed as something else (nosniff).
http::Response image_response(std::string body, std::string_view type, const http::Request& request);

}  // namespace zorvane::app::workspace
