#pragma once

// One blocking HTTP/1.1 request on the calling thread, over Beast and OpenSSL on a private event
// loop. Certificates and host names are always verified; nothing here can turn that off. Redirects
// are not followed unless asked for.
//
// Thread safety: every call is independent; perform may run on several threads at once.

#include "util/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct RequestOptions {
  // Limit for resolving, connecting and the TLS handshake; zero for the default of 300 s.
  std::chrono::milliseconds connect_timeout{0};
  // Limit for the whole request, body included; zero for none.
  std::chrono::milliseconds timeout{0};
  // Redirects followed; zero answers a redirect as it is.
  int max_redirects = 0;
  // Schemes the request and every redirect may use ("https", "http,https").
  std::string protocols = "https";
  // Abort a transfer slower than `bytes_per_second` for `duration`.
  struct LowSpeed {
    long bytes_per_second;
    std::chrono::seconds duration;
  };
  std::optional<LowSpeed> low_speed;
  // Called as the body arrives with the bytes so far and the announced total (when known);
  // returning false aborts the request.
  std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
  std::string user_agent;
  // Extra trusted certificates in place of the system's (for test servers).
  std::optional<std::filesystem::path> ca_file;
  // "HOST:PORT:CONNECT_HOST:CONNECT_PORT" entries: connect elsewhere while the URL, the server
  // name sent and the certificate check stay the URL's (for test servers).
  std::vector<std::string> connect_to;
  // Largest answer body taken; a larger one fails as TransportError::Kind::TooLarge as soon as
  // it is announced or read, so it never sits in memory whole.
  std::optional<std::uint64_t> max_body;
};

struct Response {
  unsigned status = 0;
  // Headers of the final response, in order (names as the server wrote them).
  Headers headers;
  std::string body;

  // The first value of header `name` (compared ignoring ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  // "404 Not Found": the status and its reason phrase (HTTP/2 carries none, so it comes from
  // the table); just the number for a status without one.
  std::string status_text() const;
};

// A request that got no HTTP answer: DNS, connection, TLS, time-out, abort, an answer over
// max_body. what() is the most specific text for it.
class TransportError : public util::Error {
 public:
  enum class Kind { TimedOut, Aborted, TooLarge, Other };
  TransportError(Kind kind, const std::string& message) : util::Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Sends the request and reads the whole answer; any status is an answer. A CR or LF in a
// header throws util::Error before anything is sent. Throws TransportError.
Response perform(const Request& request, const RequestOptions& options = {});

// The standard reason phrase of a status ("Not Found"), or empty for an unknown one.
std::string_view reason_phrase(unsigned status);

}  // namespace zorvane::net
