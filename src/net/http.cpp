/*
 * Sends one HTTP/1.1 request, following redirects when asked, on a private single-threaded event
 * loop. perform spawns two coroutines that share one Transfer. run computes an Endpoint for each
 * hop, and exchange connects, does the TLS handshake and hands the stream to exchange_on, which
 * writes the request and parses the answer while updating the Transfer's counters. watch runs
 * beside them as a watchdog: when a limit is hit it records a Stop and closes the registered
 * socket, and every await in the exchange then checks stopped() and returns an empty answer. When
 * run finishes, its completion handler calls end(), and perform raises the recorded Stop before
 * any other outcome.
 */
#include "net/http.hpp"

#include "ascii/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <variant>

namespace zorvane::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Upper bound on an answer's header section (262144 bytes); the parser reports an error past it,
// which surfaces as a "Recv failure".
constexpr std::size_t kHeaderLimit = 256 * 1024;
// The connection's own limit when the caller sets none.
constexpr std::chrono::milliseconds kDefaultConnectTimeout{300000};

// Guards the request line, Host and header values against CR or LF.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Every failure raised through here is Kind::Other; time-outs, aborts and oversized bodies build
// their TransportError with their own kind.
[[noreturn]] void fail(std::string message) { throw TransportError(TransportError::Kind::Other, message); }

// Where one request goes: the URL's parts, and the address actually dialled.
struct Endpoint {
  // Lower-cased, and only "http" or "https" get past endpoint_of.
  std::string scheme;
  // The name as the URL has it, without IPv6 brackets: resolved, sent as the TLS server name and
  // checked against the certificate.
  std::string host;
  // Decimal text; "443" or "80" when the URL gives no port or an empty one.
  std::string port;
  // "host" or "host:port" (the port only when not the scheme's own), brackets kept.
  std::string host_header;
  // Encoded path, "/" when empty, plus "?query" when the URL has a query.
  std::string target;
  // The address and port the socket dials; they start as host and port, and a matching connect_to
  // entry may replace either.
  std::string connect_host;
  std::string connect_port;
};

// Walks a comma-separated list, comparing each entry whole and ignoring case; spaces are not
// trimmed. For "http,https" and scheme "https", "http" fails, the prefix is dropped, and "https"
// matches. An empty list allows nothing.
bool scheme_allowed(std::string_view scheme, std::string_view protocols) {
  while (!protocols.empty()) {
    const std::size_t comma = protocols.find(',');
    const std::string_view one = protocols.substr(0, comma);
    if (ascii::equal_ignoring_case(one, scheme)) return true;
    if (comma == std::string_view::npos) break;
    protocols.remove_prefix(comma + 1);
  }
  return false;
}

// "HOST:PORT:CONNECT_HOST:CONNECT_PORT"; an empty field matches any host or port, or keeps the
// URL's. A host may be an IPv6 address in brackets.
std::vector<std::string> split_connect_to(std::string_view entry) {
  std::vector<std::string> fields;
  std::string field;
  bool bracket = false;
  for (char c : entry) {
    if (c == '[') bracket = true;
    if (c == ']') bracket = false;
    if (c == ':' && !bracket) {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // The text after the last colon is the final field, so an entry with three colons yields four
  // fields, even when some are empty.
  fields.push_back(std::move(field));
  for (std::string& one : fields) {
    // Brackets are stripped only when they enclose the whole field, leaving "::1" to compare with
    // the bracketless Endpoint::host.
    if (one.size() >= 2 && one.front() == '[' && one.back() == ']') one = one.substr(1, one.size() - 2);
  }
  return fields;
}

// The first entry with exactly four fields whose host (ignoring case) and port (as text) match, or
// are empty, wins. Later entries are not consulted. Because port is already filled with the
// default, "example.com:443:..." matches an https URL without a port.
void apply_connect_to(Endpoint& endpoint, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::vector<std::string> fields = split_connect_to(entry);
    if (fields.size() != 4) continue;
    if (!fields[0].empty() && !ascii::equal_ignoring_case(fields[0], endpoint.host)) continue;
    if (!fields[1].empty() && fields[1] != endpoint.port) continue;
    if (!fields[2].empty()) endpoint.connect_host = fields[2];
    if (!fields[3].empty()) endpoint.connect_port = fields[3];
    return;
  }
}

// Rejects an unknown scheme and a scheme outside options.protocols with different texts, then
// fills every field. connect_to is applied last, so it can redirect only the dialled address.
Endpoint endpoint_of(const boost::urls::url_view& url, const RequestOptions& options) {
  Endpoint endpoint;
  endpoint.scheme = url.scheme();
  std::transform(endpoint.scheme.begin(), endpoint.scheme.end(), endpoint.scheme.begin(),
                 [](char c) { return ascii::to_lower(c); });
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    fail("Protocol \"" + endpoint.scheme + "\" not supported");
  }
  if (!scheme_allowed(endpoint.scheme, options.protocols)) {
    fail("Protocol \"" + endpoint.scheme + "\" not supported or disabled");
  }
  if (!url.has_authority() || url.encoded_host().empty()) fail("URL rejected: No host part in the URL");
  if (url.has_userinfo()) fail("URL rejected: credentials in the URL are not sent");
  endpoint.host = url.host_address();
  const std::string default_port = endpoint.scheme == "https" ? "443" : "80";
  endpoint.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : default_port;
  endpoint.host_header = url.encoded_host();
  if (endpoint.port != default_port) endpoint.host_header += ":" + endpoint.port;
  endpoint.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
  if (has_line_break(endpoint.target) || has_line_break(endpoint.host)) fail("URL rejected: Malformed input");
  // The dialled address defaults to the URL's own before connect_to may override it.
  endpoint.connect_host = endpoint.host;
  endpoint.connect_port = endpoint.port;
  apply_connect_to(endpoint, options.connect_to);
  return endpoint;
}

// Only absolute URIs are accepted, so a relative reference fails here rather than later.
boost::urls::url parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) fail("URL rejected: Malformed input to a URL function");
  return boost::urls::url(*parsed);
}

// Why a request was cut short, decided by the watchdog or the progress callback.
struct Stop {
  TransportError::Kind kind;
  std::string message;
};

// One perform call's clock, counters and the socket the watchdog closes when a limit is hit.
class Transfer {
 public:
  // A zero or negative connect_timeout falls back to 300000 ms. start_ is taken at construction,
  // so the overall timeout counts from before the first resolve. options_ is a reference, so the
  // RequestOptions must outlive the Transfer.
  Transfer(asio::io_context& io, const RequestOptions& options)
      : options_(options),
        connect_timeout_(options.connect_timeout.count() > 0 ? options.connect_timeout : kDefaultConnectTimeout),
        start_(Clock::now()),
        alarm_(io) {}

  const RequestOptions& options() const { return options_; }
  std::optional<Stop>& stopped() { return stopped_; }

  // Registers the socket and resolver that stop() may close, and restarts the connect clock.
  // exchange calls this for every hop, so each redirect gets a fresh connect window.
  void begin_connect(tcp::socket* socket, tcp::resolver* resolver) {
    socket_ = socket;
    resolver_ = resolver;
    connect_start_ = Clock::now();
    connecting_ = true;
  }
  // Ends the connect window: after TCP connect for http, after the handshake for https, so the
  // handshake counts toward connect_timeout.
  void connected() { connecting_ = false; }
  // Clears the pointers when exchange's locals are about to go away, so a later stop() never
  // touches a destroyed socket.
  void finish_connection() {
    socket_ = nullptr;
    resolver_ = nullptr;
  }

  void set_expected(std::optional<std::uint64_t> total) { expected_ = total; }
  // received_ is reset for each answer; transferred_ keeps counting across redirects and feeds the
  // low-speed check.
  void add_received(std::size_t bytes) {
    received_ += bytes;
    transferred_ += bytes;
  }
  std::uint64_t received() const { return received_; }
  void reset_received() { received_ = 0; }

  // False once the caller's progress callback asked to stop.
  bool report_progress() {
    if (!options_.progress) return true;
    if (options_.progress(received_, expected_)) return true;
    stop({TransportError::Kind::Aborted, "Callback aborted"});
    return false;
  }

  // Runs beside the exchange until it ends, closing the connection once a limit is hit.
  asio::awaitable<void> watch() {
    const bool low_speed = options_.low_speed.has_value();
    // Bytes received by each second, from the start: a transfer that has not begun counts as slow.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples{{start_, 0}};
    while (!done_) {
      // The next wake is the earliest of the overall deadline, the connect deadline, and one
      // second ahead while sampling speed or connecting. With no limit at all it still wakes each
      // second so it can notice done_. With only a 10 s timeout outside connecting, it sleeps
      // straight to start+10s.
      Clock::time_point next = Clock::time_point::max();
      if (options_.timeout.count() > 0) next = std::min(next, start_ + options_.timeout);
      if (connecting_) next = std::min(next, connect_start_ + connect_timeout_);
      if (low_speed || connecting_) {
        next = std::min(next, Clock::now() + std::chrono::seconds(1));
      }
      if (next == Clock::time_point::max()) next = Clock::now() + std::chrono::seconds(1);
      alarm_.expires_at(next);
      // as_tuple keeps the cancellation from end() from throwing; done_ decides whether to loop
      // again.
      co_await alarm_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (done_) break;
      const Clock::time_point now = Clock::now();
      // The overall timeout is checked first, so its message wins when both deadlines have passed.
      if (options_.timeout.count() > 0 && now >= start_ + options_.timeout) {
        stop({TransportError::Kind::TimedOut, "Operation timed out after " + std::to_string(elapsed_ms(now)) +
                                                  " milliseconds with " + received_text()});
      } else if (connecting_ && now >= connect_start_ + connect_timeout_) {
        stop({TransportError::Kind::TimedOut,
              "Connection timed out after " + std::to_string(elapsed_ms(now)) + " milliseconds"});
      } else if (low_speed) {
        // The low-speed check also runs while connecting but still inside the connect deadline.
        samples.emplace_back(now, transferred_);
        const auto window = options_.low_speed->duration;
        while (samples.size() > 1 && now - samples[1].first >= window) samples.pop_front();
        const auto& [first_time, first_bytes] = samples.front();
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - first_time);
        // With a 10 s window and a floor of 100 B/s, 500 bytes since a front sample 10000 ms old
        // give 500*1000/10000 = 50 B/s, which is below the floor and stops the transfer. Nothing
        // is judged before a whole window has passed since start_.
        if (now - start_ >= window && span >= window &&
            static_cast<double>(transferred_ - first_bytes) * 1000.0 / static_cast<double>(span.count()) <
                static_cast<double>(options_.low_speed->bytes_per_second)) {
          stop({TransportError::Kind::TimedOut,
                "Operation too slow. Less than " + std::to_string(options_.low_speed->bytes_per_second) +
                    " bytes/sec transferred the last " + std::to_string(window.count()) + " seconds"});
        }
      }
    }
  }

  // Cancelling the timer wakes watch so it returns and io.run can finish.
  void end() {
    done_ = true;
    alarm_.cancel();
  }

 private:
  // Only the first reason is kept. Cancelling the resolver and closing the socket makes the
  // pending await complete, after which the coroutine sees stopped(). Close errors are ignored.
  void stop(Stop why) {
    if (!stopped_) stopped_ = std::move(why);
    boost::system::error_code ignored;
    if (resolver_) resolver_->cancel();
    if (socket_) socket_->close(ignored);
  }

  long long elapsed_ms(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  }

  // For example "1200 out of 5000 bytes received", or "1200 bytes received" without a
  // Content-Length.
  std::string received_text() const {
    std::string text = std::to_string(received_);
    if (expected_) text += " out of " + std::to_string(*expected_);
    return text + " bytes received";
  }

  const RequestOptions& options_;
  const std::chrono::milliseconds connect_timeout_;
  const Clock::time_point start_;
  asio::steady_timer alarm_;
  Clock::time_point connect_start_{};
  bool connecting_ = false;
  bool done_ = false;
  tcp::socket* socket_ = nullptr;
  tcp::resolver* resolver_ = nullptr;
  // The current answer's body bytes, for progress; every body byte of the request, for the
  // low-speed floor.
  std::uint64_t received_ = 0;
  // Not reset between answers; see received_.
  std::uint64_t transferred_ = 0;
  std::optional<std::uint64_t> expected_;
  std::optional<Stop> stopped_;
};

// "4 MiB" for whole mebibytes, else "{n} bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return bytes % kMiB == 0 && bytes > 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

std::string os_text(const boost::system::error_code& error) { return error.message(); }

// The text of a failed TLS handshake: the certificate check's verdict when it refused.
std::string handshake_text(SSL* handle, const Endpoint& endpoint, const boost::system::error_code& error) {
  const long verdict = ::SSL_get_verify_result(handle);
  if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return "SSL: no alternative certificate subject name matches target host name '" + endpoint.host + "'";
  }
  if (verdict != X509_V_OK) return std::string("SSL certificate problem: ") + ::X509_verify_cert_error_string(verdict);
  return "TLS connect error: " + os_text(error);
}

// Accepts IPv4 and bracketless IPv6 text.
bool is_ip_address(const std::string& host) {
  boost::system::error_code error;
  (void)asio::ip::make_address(host, error);
  return !error;
}

// A new context for each exchange, so each hop loads its roots afresh. A failure to load ca_file
// fails the request; an error from the default paths is not checked. verify_peer makes the
// handshake fail on an unverified certificate.
std::shared_ptr<ssl::context> tls_context(const RequestOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code error;
  if (options.ca_file) {
    context->load_verify_file(options.ca_file->string(), error);
    if (error) fail("error setting certificate file: " + options.ca_file->string());
  } else {
    // The system's roots, or SSL_CERT_FILE and SSL_CERT_DIR when set.
    context->set_default_verify_paths(error);
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// Defaults are set first and the caller's headers are inserted after them, so a caller header is
// sent as given and duplicates of the same name are kept.
bhttp::request<bhttp::string_body> build_request(const Request& request, const Endpoint& endpoint,
                                                 const RequestOptions& options, bool send_body) {
  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(request.method);
  out.target(endpoint.target);
  // A default goes out only when the caller gave no header of that name.
  auto given = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& header) { return ascii::equal_ignoring_case(header.first, name); });
  };
  if (!given("Host")) out.set(bhttp::field::host, endpoint.host_header);
  if (!options.user_agent.empty() && !given("User-Agent")) out.set(bhttp::field::user_agent, options.user_agent);
  if (!given("Accept")) out.set(bhttp::field::accept, "*/*");
  // Content-Type is only defaulted when a body goes out.
  if (send_body && !given("Content-Type")) {
    out.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  }
  for (const auto& [name, value] : request.headers) out.insert(name, value);
  if (send_body) {
    out.body() = request.body;
    // Sets Content-Length from the body, so an empty POST still carries "Content-Length: 0".
    out.prepare_payload();
  }
  return out;
}

// location is the Location header, which run needs to follow a redirect.
struct Answer {
  Response response;
  std::optional<std::string> location;
};

// Written once for the plain socket and the TLS stream.
template <class Stream>
asio::awaitable<Answer> exchange_on(Stream& stream, Transfer& transfer, const Request& request,
                                    const Endpoint& endpoint, bool send_body) {
  auto outgoing = build_request(request, endpoint, transfer.options(), send_body);
  auto [write_error, written] = co_await bhttp::async_write(stream, outgoing, asio::as_tuple(asio::use_awaitable));
  (void)written;
  // stopped() is checked before the error, because the watchdog's close is what made the write
  // fail; perform then reports the Stop instead.
  if (transfer.stopped()) co_return Answer{};
  if (write_error) fail("Send failure: " + os_text(write_error));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // Without max_body the limit is lifted entirely; otherwise the parser fails as soon as a
  // Content-Length or the bytes read pass it.
  if (transfer.options().max_body) {
    parser.body_limit(*transfer.options().max_body);
  } else {
    parser.body_limit(boost::none);
  }
  // A HEAD answer has headers only, even if it announces a Content-Length.
  if (request.method == "HEAD") parser.skip(true);
  bool headers_seen = false;
  while (!parser.is_done()) {
    auto [error, bytes] = co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    if (transfer.stopped()) co_return Answer{};
    if (error == bhttp::error::body_limit) {
      throw TransportError(TransportError::Kind::TooLarge,
                           "answer body larger than " + size_text(*transfer.options().max_body));
    }
    // The body is accepted as complete only when it has no length or chunking (need_eof) and some
    // of the message arrived.
    if (error == ssl::error::stream_truncated && parser.got_some() && parser.need_eof()) {
      // A server that ends an unsized body by closing without a TLS goodbye.
      boost::system::error_code ignored;
      parser.put_eof(ignored);
      break;
    }
    if (error) fail("Recv failure: " + os_text(error));
    // Once per answer: received_ restarts at zero and the total is the Content-Length, when there
    // is one.
    if (parser.is_header_done() && !headers_seen) {
      headers_seen = true;
      transfer.reset_received();
      transfer.set_expected(parser.content_length() ? std::optional<std::uint64_t>(*parser.content_length())
                                                    : std::nullopt);
      if (!transfer.report_progress()) co_return Answer{};
    }
    if (headers_seen) {
      const std::size_t body = parser.get().body().size();
      // Only the growth is added: a body that goes from 1000 to 2500 bytes adds 1500. For a
      // chunked answer the body holds decoded bytes.
      if (body > transfer.received()) transfer.add_received(body - transfer.received());
      if (!transfer.report_progress()) co_return Answer{};
    }
  }
  Answer answer;
  auto message = parser.release();
  answer.response.status = message.result_int();
  for (const auto& field : message) {
    answer.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  answer.response.body = std::move(message.body());
  if (auto location = message.find(bhttp::field::location); location != message.end()) {
    answer.location = std::string(location->value());
  }
  co_return answer;
}

// The resolver and stream are locals, so every hop opens its own connection.
asio::awaitable<Answer> exchange(asio::io_context& io, Transfer& transfer, const Request& request,
                                 const Endpoint& endpoint, bool send_body) {
  tcp::resolver resolver(io);
  ssl::stream<tcp::socket> tls(io, *tls_context(transfer.options()));
  tcp::socket& socket = tls.next_layer();
  // Detach's destructor runs on every exit, including a throw, and unregisters the socket before
  // it is destroyed.
  transfer.begin_connect(&socket, &resolver);
  struct Detach {
    Transfer& transfer;
    ~Detach() { transfer.finish_connection(); }
  } detach{transfer};

  // Resolves the dialled address, which connect_to may have changed; the URL's host is still used
  // for SNI and the certificate check.
  auto [resolve_error, addresses] = co_await resolver.async_resolve(endpoint.connect_host, endpoint.connect_port,
                                                                    asio::as_tuple(asio::use_awaitable));
  if (transfer.stopped()) co_return Answer{};
  if (resolve_error) fail("Could not resolve host: " + endpoint.connect_host);
  const auto started = Clock::now();
  // async_connect tries each resolved address in turn until one connects.
  auto [connect_error, peer] = co_await asio::async_connect(socket, addresses, asio::as_tuple(asio::use_awaitable));
  (void)peer;
  if (transfer.stopped()) co_return Answer{};
  if (connect_error) {
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    fail("Failed to connect to " + endpoint.connect_host + " port " + endpoint.connect_port + " after " +
         std::to_string(after) + " ms: " + os_text(connect_error));
  }
  // Turns off Nagle's algorithm so the request is not held back waiting to coalesce with more
  // data.
  socket.set_option(tcp::no_delay(true));

  if (endpoint.scheme == "http") {
    transfer.connected();
    co_return co_await exchange_on(socket, transfer, request, endpoint, send_body);
  }
  SSL* handle = tls.native_handle();
  // TLS server names must be host names, so an IP literal is not sent as SNI.
  if (!is_ip_address(endpoint.host)) ::SSL_set_tlsext_host_name(handle, endpoint.host.c_str());
  // OpenSSL checks the name (or address) during the handshake; the verdict names a mismatch.
  if (is_ip_address(endpoint.host)) {
    ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(handle), endpoint.host.c_str());
  } else {
    ::SSL_set1_host(handle, endpoint.host.c_str());
  }
  auto [handshake_error] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (transfer.stopped()) co_return Answer{};
  // Wraps the verdict from handshake_text in a Kind::Other error.
  if (handshake_error) fail(handshake_text(handle, endpoint, handshake_error));
  transfer.connected();
  co_return co_await exchange_on(tls, transfer, request, endpoint, send_body);
}

// The method and body of the request that follows a redirect: a 303, and a 301 or 302 after a
// POST, continue as a GET without a body; the others repeat the request.
void follow(Request& request, unsigned status) {
  if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
    if (request.method != "HEAD") request.method = "GET";
    request.body.clear();
  }
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request is taken by value because its method, body and headers change from hop to hop.
asio::awaitable<Response> run(asio::io_context& io, Transfer& transfer, Request request) {
  boost::urls::url url = parse_url(request.url);
  for (int redirects = 0;; ++redirects) {
    // Scheme, host and connect_to checks repeat for every hop, so a redirect to a disallowed
    // scheme fails.
    const Endpoint endpoint = endpoint_of(url, transfer.options());
    // HEAD never sends a body; GET sends one only when it has one; every other method always sends
    // a body, even an empty one.
    const bool send_body = !(request.method == "GET" && request.body.empty()) && request.method != "HEAD";
    Answer answer = co_await exchange(io, transfer, request, endpoint, send_body);
    if (transfer.stopped()) co_return Response{};
    const bool follows = transfer.options().max_redirects > 0 && is_redirect(answer.response.status);
    // With max_redirects of 0, or a redirect without a Location, the redirect itself is the
    // answer.
    if (!follows || !answer.location) co_return std::move(answer.response);
    // With a maximum of 2, the first two redirects are followed and a third fails here.
    if (redirects >= transfer.options().max_redirects) {
      fail("Maximum (" + std::to_string(transfer.options().max_redirects) + ") redirects followed");
    }
    // A relative Location is resolved against the current URL.
    auto reference = boost::urls::parse_uri_reference(*answer.location);
    if (!reference) fail("URL rejected: Malformed input to a URL function");
    boost::urls::url next;
    if (!boost::urls::resolve(url, *reference, next)) fail("URL rejected: Malformed input to a URL function");
    next.remove_fragment();
    // Credentials meant for one host do not travel to another.
    if (!ascii::equal_ignoring_case(next.host_address(), url.host_address()) || next.port() != url.port() ||
        !ascii::equal_ignoring_case(next.scheme(), url.scheme())) {
      std::erase_if(request.headers, [](const auto& header) {
        return ascii::equal_ignoring_case(header.first, "Authorization") ||
               ascii::equal_ignoring_case(header.first, "Cookie");
      });
    }
    follow(request, answer.response.status);
    url = std::move(next);
  }
}

}  // namespace

// Returns the first header whose name matches, ignoring case.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// 404 gives "404 Not Found", and a status whose reason_phrase is empty gives just its number.
std::string Response::status_text() const {
  const std::string_view reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

// Headers are checked before any connection is opened.
Response perform(const Request& request, const RequestOptions& options) {
  for (const auto& [name, value] : request.headers) {
    if (has_line_break(name) || has_line_break(value)) {
      throw util::Error("header " + name + " contains a line break");
    }
  }
  // The concurrency hint of 1 matches the single thread that calls run().
  asio::io_context io(1);
  Transfer transfer(io, options);
  std::variant<std::monostate, Response, std::exception_ptr> outcome;
  asio::co_spawn(io, transfer.watch(), asio::detached);
  // The handler runs for a response or an exception and calls end() either way, so the watchdog
  // exits and io.run returns.
  asio::co_spawn(io, run(io, transfer, request), [&](std::exception_ptr error, Response response) {
    transfer.end();
    if (error) {
      outcome = error;
    } else {
      outcome = std::move(response);
    }
  });
  io.run();
  // A recorded Stop takes precedence over the empty Response or the error that its close produced.
  if (transfer.stopped()) throw TransportError(transfer.stopped()->kind, transfer.stopped()->message);
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  return std::move(std::get<Response>(outcome));
}

}  // namespace zorvane::net
