#pragma once

// The one HTTP exchange the sign-in, enrollment and remote catalogue need, behind an interface:
// the executable sends through net::perform on the blocking pool, tests script the answers.

#include "async/asio.hpp"
#include "net/http.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::cloud_auth {

using HttpRequest = net::Request;
using HttpResponse = net::Response;

inline bool is_success(const HttpResponse& response) { return response.status >= 200 && response.status <= 299; }
inline bool is_failure(const HttpResponse& response) { return response.status >= 400 && response.status <= 599; }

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
