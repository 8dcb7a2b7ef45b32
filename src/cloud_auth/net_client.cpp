/*
 * Builds the cloud HTTP client. net_http_client fills net::RequestOptions from the time-outs and
 * fixed limits. NetHttpClient then hands each request, with those options, to net::perform on the
 * blocking executor, so the calling coroutine only awaits.
 */
#include "cloud_auth/net_client.hpp"

#include "async/blocking.hpp"
#include "net/http.hpp"
#include "util/error.hpp"

#include <cstdlib>

namespace zorvane::cloud_auth {

namespace {

class NetHttpClient final : public HttpClient {
 public:
  NetHttpClient(async::asio::any_io_executor blocking, net::RequestOptions options)
      : blocking_(std::move(blocking)), options_(std::move(options)) {}

  async::Task<HttpResponse> send(HttpRequest request) override {
    // The lambda owns the request and its own copy of the options, so the blocking task borrows
    // nothing from this coroutine frame.
    auto perform = [request = std::move(request), options = options_] { return net::perform(request, options); };
    co_return co_await async::run_blocking(blocking_, std::move(perform));
  }

 private:
  async::asio::any_io_executor blocking_;
  net::RequestOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> net_http_client(async::asio::any_io_executor blocking, HttpTimeouts timeouts) {
  net::RequestOptions options;
  options.connect_timeout = timeouts.connect;
  options.timeout = timeouts.whole;
  options.max_redirects = 0;
  options.protocols = "http,https";
  options.max_body = kMaxAnswerBody;
  // An empty SSL_CERT_FILE counts as unset.
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots && *roots) options.ca_file = roots;
  return std::make_shared<NetHttpClient>(std::move(blocking), std::move(options));
}

}  // namespace zorvane::cloud_auth
