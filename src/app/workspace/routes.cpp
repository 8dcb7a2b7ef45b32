/*
 * Serves the workspace file API from one route table: tree and stat listings, windowed reads, HTML
 * and image previews, saves, and rename, delete and folder-creation mutations. Handlers read the
 * query and body on the calling coroutine, then hand disk work to run_task. run_task runs it on
 * the blocking pool and returns either the value or a ready error response in a variant. Mutations
 * then publish the touched paths and answer the revision that yields. Previews carry a SHA-256
 * entity tag that If-None-Match can turn into 304, and raw images are streamed to the connection
 * in 1 MiB pieces.
 */
#include "app/workspace/routes.hpp"

#include "app/route/api_error.hpp"
#include "app/workspace/changes.hpp"
#include "app/workspace/content.hpp"
#include "app/workspace/service.hpp"
#include "ascii/ascii.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "http/connection.hpp"
#include "http/extract.hpp"
#include "json/codec.hpp"
#include "util/sha256.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvane::app::workspace {

namespace {

using Row = route::Row<ContextRef>;

using http::Exchange;
using http::Method;
using http::Response;
using http::Status;

// The query read by tree, stat, preview, raw and mutation routes; only the tree route uses more
// than path. Each field marked defaulted keeps its initialiser when absent.
struct TreeQuery {
  std::string path;
  std::uint64_t depth = 1;
  bool resolve_single_child_descendants = false;
  bool resolve_metadata = false;
  ZORVANE_RECORD(TreeQuery, ZORVANE_FIELD(path).defaulted(), ZORVANE_FIELD(depth).defaulted(),
                 ZORVANE_FIELD(resolve_single_child_descendants).defaulted(),
                 ZORVANE_FIELD(resolve_metadata).defaulted())
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

// The windowed read answer: the FileWindow fields plus the path exactly as the client sent it.
struct FileResponse {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool eof = false;
  std::string content;
  std::string revision;
  ZORVANE_RECORD(FileResponse, ZORVANE_FIELD(path), ZORVANE_FIELD(size), ZORVANE_FIELD(offset), ZORVANE_FIELD(length),
                 ZORVANE_FIELD(eof), ZORVANE_FIELD(content), ZORVANE_FIELD(revision))
};

// Without expected_revision the save replaces the file unconditionally.
struct WriteRequest {
  std::string content;
  std::optional<std::string> expected_revision;
  ZORVANE_RECORD(WriteRequest, ZORVANE_FIELD(content), ZORVANE_FIELD(expected_revision))
};

struct WriteResponse {
  std::string path;
  std::uint64_t size = 0;
  std::string revision;
  ZORVANE_RECORD(WriteResponse, ZORVANE_FIELD(path), ZORVANE_FIELD(size), ZORVANE_FIELD(revision))
};

struct RenameRequest {
  std::string destination;
  ZORVANE_RECORD(RenameRequest, ZORVANE_FIELD(destination))
};

// Here revision is the number returned by reconcile_mutation_paths, not the string file revision
// of a save.
struct MutationResponse {
  std::string path;
  std::uint64_t revision = 0;
  ZORVANE_RECORD(MutationResponse, ZORVANE_FIELD(path), ZORVANE_FIELD(revision))
};

struct RevisionAnswer {
  std::uint64_t revision = 0;
  ZORVANE_RECORD(RevisionAnswer, ZORVANE_FIELD(revision))
};

// Serialises any record compactly as a 200 JSON answer.
template <class T>
Response json_ok(const T& value) {
  return http::json_response(Status::ok, json::to_compact(value));
}

// A header's first value when it is visible ASCII and tabs only.
std::optional<std::string> visible_header(const http::Request& request, http::beast_http::field name) {
  // Only the first field of that name is looked at, and a value that fails the check reads as no
  // header at all.
  auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  const std::string_view value(found->value().data(), found->value().size());
  if (!http::is_visible_ascii(value)) return std::nullopt;
  return std::string(value);
}

// BadRequest, and any kind not listed, maps to 400.
Status status_of(workspace::RequestFailure::Kind kind) {
  switch (kind) {
    case workspace::RequestFailure::Kind::NotFound:
      return Status::not_found;
    case workspace::RequestFailure::Kind::Conflict:
      return Status::conflict;
    default:
      return Status::bad_request;
  }
}

// How a route answers a refused save or mutation (workspace::RequestFailure): by its kind, or as any
// other error of ours.
enum class Refusals { ByKind, AsBadRequest };

// Runs `task` on the blocking pool: its value, or the route's answer to its failure: a
// RequestFailure as `refusals` says, any other error of ours 400 with its text, anything else
// escaping the task (allocation, the standard library) 500 "blocking task failed: {}".
template <class F, class T = std::invoke_result_t<F>>
async::Task<std::variant<T, Response>> run_task(ContextRef state, F task, Refusals refusals) {
  // The task is moved into the pool call, so it must own everything it touches. RequestFailure is
  // caught before the broader handlers so that its kind can choose the status.
  try {
    T value = co_await async::run_blocking(state->blocking, std::move(task));
    co_return std::variant<T, Response>(std::in_place_index<0>, std::move(value));
  } catch (const workspace::RequestFailure& failure) {
    const Status status = refusals == Refusals::ByKind ? status_of(failure.kind()) : Status::bad_request;
    co_return std::variant<T, Response>(std::in_place_index<1>, route::api_error(status, failure.what()));
  } catch (const error::Error& error) {
    co_return std::variant<T, Response>(std::in_place_index<1>, route::api_error(Status::bad_request, error.what()));
  } catch (const std::exception& error) {
    // Foreign code on the pool (the standard library, allocation): the task itself failed.
    co_return std::variant<T, Response>(
        std::in_place_index<1>,
        route::api_error(Status::internal_server_error, std::string("blocking task failed: ") + error.what()));
  }
}

async::Task<Response> tree_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<TreeQuery>(exchange);
  // Depth is capped at 4 before narrowing to unsigned: a query depth of 10 scans 4 levels, and 0
  // passes through as 0.
  const workspace::ScanOptions options{
      .depth = static_cast<unsigned>(std::min<std::uint64_t>(query.depth, 4)),
      .resolve_single_child_descendants = query.resolve_single_child_descendants,
      .resolve_metadata = query.resolve_metadata,
  };
  try {
    // The snapshot arrives already serialised, so it goes out as the body unchanged.
    std::string body = co_await state->files->snapshot_json(query.path, options);
    co_return http::json_response(Status::ok, std::move(body));
  } catch (const std::exception& error) {
    // Ours and foreign code's (the scan's pool task, the standard library's failures on a path or a
    // read) alike: the path cannot be listed.
    co_return route::api_error(Status::bad_request, error.what());
  }
}

async::Task<Response> stat_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<TreeQuery>(exchange);
  try {
    // FileEntry is serialised directly as the answer.
    workspace::FileEntry entry = co_await state->files->stat(query.path);
    co_return json_ok(entry);
  } catch (const std::exception& error) {
    // Every failure, our own or the task's, reads as a missing path here.
    co_return route::api_error(Status::not_found, error.what());
  }
}

async::Task<Response> rescan_handler(ContextRef state, Exchange&) {
  // A rescan publishes a reset and answers only the revision it yields.
  co_return json_ok(RevisionAnswer{state->files->publish_reset()});
}

async::Task<Response> file_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<FileQuery>(exchange);
  // Captures by value so the pool task owns the file service pointer and the query after this
  // coroutine suspends.
  auto read = [files = state->files, query] {
    workspace::OpenFile file = files->open_existing_file(query.path);
    workspace::FileWindow window = workspace::read_window(file, query.offset, query.limit);
    return FileResponse{.path = query.path,
                        .size = window.size,
                        .offset = window.offset,
                        .length = window.length,
                        .eof = window.eof,
                        .content = std::move(window.content),
                        .revision = std::move(window.revision)};
  };
  // AsBadRequest: a read or open refusal answers 400 whatever its kind.
  std::variant<FileResponse, Response> answer = co_await run_task(state, std::move(read), Refusals::AsBadRequest);
  if (auto* failed = std::get_if<Response>(&answer)) co_return std::move(*failed);
  co_return json_ok(std::get<FileResponse>(answer));
}

struct Preview {
  std::string bytes;
  std::string content_type;
};

// The answer for content whose entity tag is `etag`: 304 without a body when the request's
// If-None-Match names it.
Response content_answer(const std::string& etag, std::string body, const http::Request& request) {
  // Example: with etag "b" and header `"a", "b"`, the first piece `"a"` fails and the second is
  // trimmed to `"b"` and matches, giving 304. Pieces are compared exactly, so a weak W/ form or
  // "*" never matches.
  bool matched = false;
  if (std::optional<std::string> wanted = visible_header(request, http::beast_http::field::if_none_match)) {
    std::string_view rest = *wanted;
    while (!matched) {
      const std::size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      matched = piece == etag;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The 304 drops the body, but it still gets ETag and Cache-Control so the client can revalidate.
  // Version 11 is HTTP/1.1 in Beast's numbering, and prepare_payload sets the length from whatever
  // body is left.
  Response response{matched ? Status::not_modified : Status::ok, 11};
  if (!matched) response.body() = std::move(body);
  response.set(http::beast_http::field::etag, etag);
  response.set(http::beast_http::field::cache_control, "private, no-cache");
  response.prepare_payload();
  return response;
}

// Workspace pages and images never act as the app's own origin: scripts of a page run in an
// opaque origin, and an image (an SVG may hold script) runs none.
void add_preview_fields(Response& response, const std::string& content_type, bool html) {
  response.set(http::beast_http::field::content_type, content_type);
  response.set(http::beast_http::field::cache_control, "private, no-cache");
  // nosniff keeps the browser to the declared type instead of guessing one from the bytes.
  response.set("X-Content-Type-Options", "nosniff");
  if (html) {
    // sandbox allow-scripts without allow-same-origin gives the page an opaque origin. connect-src
    // and form-action 'none' keep its scripts from sending requests.
    response.set("Content-Security-Policy",
                 "default-src 'none'; img-src data: blob:; media-src data: blob:; style-src 'unsafe-inline'; "
                 "script-src 'unsafe-inline'; font-src data:; connect-src 'none'; form-action 'none'; base-uri "
                 "'none'; sandbox allow-scripts");
  } else {
    // A bare sandbox allows no script at all, which matters for SVG.
    response.set("Content-Security-Policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  }
}

// Resolves and reads a preview file whole; the type check runs on the canonical path (a link's
// target's extension counts).
async::Task<Response> preview(ContextRef state, Exchange& exchange, bool html) {
  // Only the path field of the query is used here.
  const auto query = http::read_query<TreeQuery>(exchange);
  struct Refused {
    Status status;
    std::string message;
  };
  auto read = [files = state->files, path = query.path, html]() -> std::variant<Preview, Refused> {
    workspace::OpenFile file = files->open_existing_file(path);
    if (html) {
      const std::string name = file.canonical.filename().native();
      const std::size_t dot = name.rfind('.');
      // The raw file name bytes are lower-cased, and a name without a dot gets an empty extension,
      // which is then refused.
      const std::string extension = dot == std::string::npos ? std::string() : ascii::to_lower(name.substr(dot + 1));
      if (extension != "html" && extension != "htm") {
        return Refused{Status::unsupported_media_type, "path is not an HTML document"};
      }
      // HTML gets its own 16 MiB cap (16777216 bytes), below the 64 MiB image cap.
      return Preview{workspace::read_whole(file, 16777216, "HTML document exceeds the 16 MiB preview limit"),
                     "text/html; charset=utf-8"};
    }
    const std::optional<std::string_view> type = workspace::image_content_type(file.canonical);
    if (!type) return Refused{Status::unsupported_media_type, "unsupported image format"};
    return Preview{workspace::read_whole(file, workspace::kImageLimit, std::string(workspace::kImageTooLarge)),
                   std::string(*type)};
  };
  // Refused travels back as a value, not as an exception, so it keeps its 415 status; run_task
  // with AsBadRequest would turn a thrown failure into 400.
  std::variant<std::variant<Preview, Refused>, Response> ran =
      co_await run_task(state, std::move(read), Refusals::AsBadRequest);
  if (auto* failed = std::get_if<Response>(&ran)) co_return std::move(*failed);
  std::variant<Preview, Refused>& result = std::get<0>(ran);
  if (auto* refused = std::get_if<Refused>(&result)) co_return route::api_error(refused->status, refused->message);
  Preview& found = std::get<Preview>(result);
  // The entity tag is the hash of the whole body, so an unchanged file answers 304 to a matching
  // If-None-Match.
  Response response = content_response(std::move(found.bytes), exchange.request);
  add_preview_fields(response, found.content_type, html);
  co_return response;
}

// 1 MiB: the most of an image held in memory at once while hashing or sending.
constexpr std::size_t kImagePiece = 1048576;

struct ImageFile {
  // Shared so that every per-piece pool task can capture the same open descriptor while the
  // coroutine keeps it alive.
  std::shared_ptr<workspace::OpenFile> file;
  std::string content_type;
  std::string digest;  // of the bytes up to the size the file had when opened
};

// Streamed: the image is hashed in pieces for its entity tag, then sent in pieces read again, never
// held whole. Each piece sent is hashed again; an image whose bytes changed in between ends short
// of its announced length (the server then closes the connection) rather than arrive whole under
// the tag of other bytes.
async::Task<Response> raw_file_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<TreeQuery>(exchange);
  struct Refused {
    Status status;
    std::string message;
  };
  auto open = [files = state->files, path = query.path]() -> std::variant<ImageFile, Refused> {
    workspace::OpenFile file = files->open_existing_file(path);
    const std::optional<std::string_view> type = workspace::image_content_type(file.canonical);
    if (!type) return Refused{Status::unsupported_media_type, "unsupported image format"};
    const auto size = static_cast<std::uint64_t>(file.status.st_size);
    // Size comes from the stat at open. Unlike the type check, which is returned as Refused, an
    // oversized image is thrown.
    if (size > workspace::kImageLimit) throw util::Error(std::string(workspace::kImageTooLarge));
    util::Sha256 hash;
    // The buffer is no larger than the file: an empty file gets a zero-length buffer, the loop
    // never runs, and the digest is that of no bytes.
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kImagePiece)), '\0');
    for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, piece.size()));
      workspace::read_exactly_at(file, piece.data(), length, offset);
      hash.update(piece.data(), length);
    }
    return ImageFile{std::make_shared<workspace::OpenFile>(std::move(file)), std::string(*type), hash.finish_hex()};
  };
  std::variant<std::variant<ImageFile, Refused>, Response> ran =
      co_await run_task(state, std::move(open), Refusals::AsBadRequest);
  if (auto* failed = std::get_if<Response>(&ran)) co_return std::move(*failed);
  std::variant<ImageFile, Refused>& opened = std::get<0>(ran);
  if (auto* refused = std::get_if<Refused>(&opened)) co_return route::api_error(refused->status, refused->message);
  ImageFile image = std::move(std::get<ImageFile>(opened));
  // The body is empty because it is streamed afterwards; the tag is the quoted digest computed on
  // the pool.
  Response answer = content_answer("\"" + image.digest + "\"", std::string(), exchange.request);
  add_preview_fields(answer, image.content_type, false);
  if (answer.result() == Status::not_modified) co_return answer;
  http::ResponseHead head = answer.base();
  // prepare_payload set Content-Length to 0 for the empty body, so it is dropped and the real size
  // goes to write_head instead.
  head.erase(http::beast_http::field::content_length);
  const auto size = static_cast<std::uint64_t>(image.file->status.st_size);
  http::Connection& connection = *exchange.connection;
  co_await connection.write_head(head, size);
  // For HEAD the head carries the length and nothing more is sent; as on every streamed path, the
  // empty Response returned is not the answer.
  if (exchange.request.method() == Method::head) co_return Response();
  auto piece =
      std::make_shared<std::string>(static_cast<std::size_t>(std::min<std::uint64_t>(size, kImagePiece)), '\0');
  util::Sha256 again;
  // Example: 2.5 MiB is sent as 1 MiB, 1 MiB and 0.5 MiB; each piece is read on the pool into the
  // one shared buffer before it is written.
  for (std::uint64_t offset = 0; offset < size; offset += piece->size()) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, piece->size()));
    auto read = [file = image.file, piece, length, offset] {
      workspace::read_exactly_at(*file, piece->data(), length, offset);
      return length;
    };
    // attempt turns a failed read into an empty result instead of an exception, so the body simply
    // stops short.
    auto got = co_await async::attempt<std::exception>(
        [&]() -> async::Task<std::size_t> { co_return co_await async::run_blocking(state->blocking, read); });
    if (!got) co_return Response();
    again.update(piece->data(), length);
    // The digest is compared only when the last piece has been hashed, before it is written, so
    // changed bytes withhold at least that piece.
    if (offset + length == size && again.finish_hex() != image.digest) co_return Response();
    co_await connection.write_body(asio::buffer(piece->data(), length));
  }
  co_return Response();
}

async::Task<Response> html_file_handler(ContextRef state, Exchange& exchange) {
  co_return co_await preview(std::move(state), exchange, true);
}

async::Task<Response> write_bytes(ContextRef state, std::string client_path, std::string content,
                                  std::optional<std::string> expected) {
  // Checked before the path is even normalised: 67108864 bytes passes and one byte more answers
  // 413.
  if (content.size() > workspace::kMaxSave)
    co_return route::api_error(Status::payload_too_large, "file exceeds 64 MiB");
  std::string relative;
  try {
    relative = workspace::normalize_relative(client_path);
  } catch (const error::Error& error) {
    co_return route::api_error(Status::bad_request, error.what());
  }
  // An empty normalised path names the root itself, which no save may replace.
  if (relative.empty()) co_return route::api_error(Status::bad_request, "file path is required");
  // content is moved into the task, so the body is not copied again for the pool.
  auto save = [files = state->files, relative, content = std::move(content), expected] {
    return workspace::save_file(*files, relative, content, expected);
  };
  // ByKind: a revision mismatch answers 409 and a missing target 404, not 400.
  std::variant<workspace::SaveResult, Response> ran = co_await run_task(state, std::move(save), Refusals::ByKind);
  if (auto* failed = std::get_if<Response>(&ran)) co_return std::move(*failed);
  const workspace::SaveResult& saved = std::get<workspace::SaveResult>(ran);
  co_return json_ok(WriteResponse{.path = saved.path, .size = saved.size, .revision = saved.revision});
}

async::Task<Response> write_file_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<FileQuery>(exchange);
  auto body = http::read_json<WriteRequest>(exchange);
  co_return co_await write_bytes(std::move(state), query.path, std::move(body.content),
                                 std::move(body.expected_revision));
}

async::Task<Response> write_raw_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<FileQuery>(exchange);
  // The request body is taken as raw bytes. The revision comes from If-Match, which save_file
  // strips of its quotes.
  std::string body = std::move(exchange.request.body());
  std::optional<std::string> expected = visible_header(exchange.request, http::beast_http::field::if_match);
  co_return co_await write_bytes(std::move(state), query.path, std::move(body), std::move(expected));
}

// Runs one mutation, publishes the touched paths at once and answers the new revision.
template <class F>
async::Task<Response> mutate(ContextRef state, std::string answered, std::vector<std::filesystem::path> touched,
                             F change) {
  // The change returns a bool only so run_task has a value type; a failure returns here before
  // anything is published.
  std::variant<bool, Response> ran = co_await run_task(state, std::move(change), Refusals::ByKind);
  if (auto* failed = std::get_if<Response>(&ran)) co_return std::move(*failed);
  // Paths are published only after the change succeeded, and the answer carries the revision this
  // yields.
  const std::uint64_t revision = co_await state->files->reconcile_mutation_paths(std::move(touched));
  co_return json_ok(MutationResponse{.path = std::move(answered), .revision = revision});
}

async::Task<Response> rename_entry_handler(ContextRef state, Exchange& exchange) {
  const auto query = http::read_query<TreeQuery>(exchange);
  const auto body = http::read_json<RenameRequest>(exchange);
  std::string source;
  std::string destination;
  // Both paths are checked before any disk work, so a bad destination leaves the source untouched.
  try {
    source = workspace::mutation_relative(query.path);
    destination = workspace::mutation_relative(body.destination);
  } catch (const workspace::RequestFailure& failure) {
    co_return route::api_error(status_of(failure.kind()), failure.what());
  }
  const std::filesystem::path& root = state->files->root();
  auto change = [files = state->files, source, destination] {
    workspace::rename_entry(*files, source, destination);
    return true;
  };
  // Both ends are published: the source disappears and the destination appears.
  std::vector<std::filesystem::path> touched{root / source, root / destination};
  co_return co_await mutate(state, destination, std::move(touched), std::move(change));
}

// Deletes the entry, or makes the folder, the query names: one path, changed on the blocking pool.
async::Task<Response> change_one_path(ContextRef state, Exchange& exchange,
                                      void (*change)(const workspace::FileService&, const std::string&)) {
  // Only query.path is used, and the root itself is refused by mutation_relative before the pool
  // is involved.
  const auto query = http::read_query<TreeQuery>(exchange);
  std::string relative;
  try {
    relative = workspace::mutation_relative(query.path);
  } catch (const workspace::RequestFailure& failure) {
    co_return route::api_error(status_of(failure.kind()), failure.what());
  }
  // The plain function pointer is captured by value along with the path, so the task outlives this
  // frame safely on the pool.
  auto run = [files = state->files, relative, change] {
    change(*files, relative);
    return true;
  };
  std::vector<std::filesystem::path> touched{state->files->root() / relative};
  co_return co_await mutate(state, relative, std::move(touched), std::move(run));
}

async::Task<Response> delete_entry_handler(ContextRef state, Exchange& exchange) {
  co_return co_await change_one_path(std::move(state), exchange, &workspace::delete_entry);
}

async::Task<Response> create_directory_handler(ContextRef state, Exchange& exchange) {
  co_return co_await change_one_path(std::move(state), exchange, &workspace::create_directory);
}

// Only the raw GET is marked Streamed, since it writes its own head and body to the connection.
constexpr std::array kWorkspaceFileRows = {
    Row{Method::get, "/api/fs/tree", route::Access::Open, &tree_handler},
    Row{Method::get, "/api/fs/stat", route::Access::Open, &stat_handler},
    Row{Method::get, "/api/fs/file", route::Access::Open, &file_handler},
    Row{Method::put, "/api/fs/file", route::Access::Open, &write_file_handler},
    Row{Method::patch, "/api/fs/entry", route::Access::Open, &rename_entry_handler},
    Row{Method::delete_, "/api/fs/entry", route::Access::Open, &delete_entry_handler},
    Row{Method::put, "/api/fs/directory", route::Access::Open, &create_directory_handler},
    Row{Method::get, "/api/fs/raw", route::Access::Open, &raw_file_handler, http::Body::Streamed},
    Row{Method::put, "/api/fs/raw", route::Access::Open, &write_raw_handler},
    Row{Method::get, "/api/fs/html", route::Access::Open, &html_file_handler},
    Row{Method::post, "/api/fs/rescan", route::Access::Open, &rescan_handler},
};

}  // namespace

std::span<const route::Row<ContextRef>> routes() { return kWorkspaceFileRows; }

http::Response content_response(std::string body, const http::Request& request) {
  // A strong tag: the quoted hex SHA-256 of the whole body, so identical bytes always get the same
  // tag.
  const std::string etag = "\"" + util::sha256_hex(body) + "\"";
  return content_answer(etag, std::move(body), request);
}

http::Response image_response(std::string body, std::string_view type, const http::Request& request) {
  Response response = content_response(std::move(body), request);
  // The non-HTML preview fields apply, so the image gets the no-script sandbox policy.
  add_preview_fields(response, std::string(type), false);
  return response;
}

}  // namespace zorvane::app::workspace
