#pragma once

// A small blocking HTTP/1.1 client for world servers on 127.0.0.1: one connection per request,
// "Connection: close", the reply read until the server closes or the announced length arrived.
// It writes and reads the bytes itself (a world may answer in ways a strict parser refuses) and
// needs no TLS, redirects or reuse. Every failure throws util::Error with the text a user sees.

#include "world/reply_reader.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::world {

struct WorldJoin {
  std::string session;
  // Empty when the reply had no string "agent_id".
  std::string agent_id;
};

// One request to 127.0.0.1:`port`. The path is sent as written; a CR or LF in it or in a header
// is refused ("failed to write world request: ..."), since it would smuggle header lines. The
// reply read may wait up to `read_limit` (at least 1 ms) per read. Any status is a reply.
WorldReply request(std::string_view method, std::uint16_t port, std::string_view path,
                   const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                   std::chrono::milliseconds read_limit = std::chrono::seconds(60));

// The pause after health check `attempt` (1 for the first, which comes at once): 5 ms longer
// after each check, up to 250 ms. A world that is up within tens of milliseconds is seen then,
// and one that takes long is not asked more often than every 250 ms.
std::chrono::milliseconds health_pause(int attempt);

// GET `api.md` under the base path until a 200 or the time-out, the checks `health_pause` apart:
// "world did not become healthy at {} within {}s{}" with "; last error: {}" when an attempt was
// made.
void wait_for_health(std::uint16_t port, std::string_view base_path, std::chrono::milliseconds timeout);

// POST `join?name=` under the base path, resuming `session` when given (X-Session).
WorldJoin join_world(std::uint16_t port, std::string_view base_path, std::string_view agent_name,
                     const std::optional<std::string>& session);

// "/" for an empty or all-slash text; otherwise "/" and the text without outer slashes (trimmed).
std::string normalize_base_path(std::string_view base_path);
// The normalised base followed by the suffix with exactly one leading "/".
std::string join_url_path(std::string_view base_path, std::string_view suffix);

}  // namespace zorvane::world
