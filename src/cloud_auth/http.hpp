#pragma once

// The one HTTP exchange the sign-in, enrollment and remote catalogue need, behind an interface:
// the executable sends through libcurl on the blocking pool, tests script the answers.

#include "async/asio.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::cloud_auth {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  bool failure() const { return status >= 400 && status <= 599; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any answer, whatever its status. Throws util::Error with the transport's description when
  // nothing was sent or no answer arrived (time-outs included).
  virtual async::Task<HttpResponse> send(HttpRequest request) = 0;
};

// "404 Not Found": the status and its standard reason phrase.
std::string status_text(unsigned status);

// "Bearer {token}".
std::pair<std::string, std::string> bearer(std::string_view token);

}  // namespace zorvane::cloud_auth
