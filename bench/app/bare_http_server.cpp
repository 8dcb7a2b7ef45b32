// The least an HTTP/1.1 server on Beast and Asio coroutines can do: every request answered with
// one fixed JSON body, keep-alive, one strand per connection, on as many threads as the app
// server's event loop. The yardstick for the app server in app_vs_beast.sh.
//
//   bare_http_server PORT_FILE BODY_FILE THREADS [file CONTENT_TYPE]
// Binds 127.0.0.1 on a free port (or $BARE_HTTP_PORT), writes the port to PORT_FILE, serves until killed. With `file`,
// every answer is BODY_FILE opened afresh as an http::file_body of CONTENT_TYPE (the yardstick of
// the workspace file routes in fs/file_routes.sh), not a JSON body held in memory; a target whose
// query names `offset` and `limit` gets only those bytes of it (the yardstick of paging through
// /api/file in run_file_paging.sh).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What every answer carries: a JSON body held in memory, or a file read from disk each time.
struct Answer {
  std::string body;
  std::string file;
  std::string content_type = "application/json";
};

// A file seen from an offset and cut to a length: file_body sends size() bytes from where the
// file stands, so seeking first and reporting the remaining length gives a range.
class RangeFile {
 public:
  RangeFile() = default;

  // Opens `path` for reading at `offset`, at most `limit` bytes.
  void open_range(const char* path, std::uint64_t offset, std::uint64_t limit, beast::error_code& ec) {
    file_.open(path, beast::file_mode::scan, ec);
    if (ec) return;
    const std::uint64_t whole = file_.size(ec);
    if (ec) return;
    const std::uint64_t start = std::min(offset, whole);
    file_.seek(start, ec);
    length_ = std::min(limit, whole - start);
  }

  bool is_open() const { return file_.is_open(); }
  void close(beast::error_code& ec) { file_.close(ec); }
  void open(const char* path, beast::file_mode mode, beast::error_code& ec) {
    file_.open(path, mode, ec);
    length_ = ec ? 0 : file_.size(ec);
  }
  std::uint64_t size(beast::error_code& ec) const {
    ec = {};
    return length_;
  }
  std::uint64_t pos(beast::error_code& ec) const { return file_.pos(ec); }
  void seek(std::uint64_t offset, beast::error_code& ec) { file_.seek(offset, ec); }
  std::size_t read(void* buffer, std::size_t n, beast::error_code& ec) const { return file_.read(buffer, n, ec); }
  std::size_t write(const void* buffer, std::size_t n, beast::error_code& ec) { return file_.write(buffer, n, ec); }

 private:
  beast::file file_;
  std::uint64_t length_ = 0;
};
using RangeBody = http::basic_file_body<RangeFile>;

// The number after `name=` in the target's query, if any.
std::optional<std::uint64_t> query_number(std::string_view target, std::string_view name) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  for (std::size_t at = query + 1; at < target.size();) {
    const std::size_t end = std::min(target.find('&', at), target.size());
    const std::string_view pair = target.substr(at, end - at);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      std::uint64_t value = 0;
      const char* first = pair.data() + name.size() + 1;
      if (std::from_chars(first, pair.data() + pair.size(), value).ec == std::errc()) return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

template <class Body>
asio::awaitable<bool> send(beast::tcp_stream& stream, http::response<Body>& response, bool keep_alive) {
  response.keep_alive(keep_alive);
  response.prepare_payload();
  auto [write_error, m] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  co_return !write_error && keep_alive;
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Answer> answer) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    bool more = false;
    if (answer->file.empty()) {
      http::response<http::string_body> response(http::status::ok, request.version());
      response.set(http::field::content_type, answer->content_type);
      response.body() = answer->body;
      more = co_await send(stream, response, request.keep_alive());
    } else if (const auto offset = query_number(request.target(), "offset"),
               limit = query_number(request.target(), "limit");
               offset && limit) {
      http::response<RangeBody> response(http::status::ok, request.version());
      beast::error_code open_error;
      RangeFile range;
      range.open_range(answer->file.c_str(), *offset, *limit, open_error);
      if (open_error) co_return;
      response.body().reset(std::move(range), open_error);
      if (open_error) co_return;
      response.set(http::field::content_type, answer->content_type);
      more = co_await send(stream, response, request.keep_alive());
    } else {
      http::response<http::file_body> response(http::status::ok, request.version());
      beast::error_code open_error;
      response.body().open(answer->file.c_str(), beast::file_mode::scan, open_error);
      if (open_error) co_return;
      response.set(http::field::content_type, answer->content_type);
      more = co_await send(stream, response, request.keep_alive());
    }
    if (!more) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor acceptor, std::shared_ptr<const Answer> answer) {
  for (;;) {
    tcp::socket socket =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), answer), asio::detached);
  }
}

int main(int argc, char** argv) {
  const bool file = argc == 6 && std::string(argv[4]) == "file";
  if (argc != 4 && !file) {
    std::cerr << "usage: bare_http_server PORT_FILE BODY_FILE THREADS [file CONTENT_TYPE]\n";
    return 2;
  }
  auto answer = std::make_shared<Answer>();
  if (file) {
    answer->file = argv[2];
    answer->content_type = argv[5];
  } else {
    std::ifstream in(argv[2], std::ios::binary);
    answer->body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int threads = std::atoi(argv[3]);
  asio::io_context io(threads);
  // BARE_HTTP_PORT: that port instead of a free one (a preview's or a world's dev-server stand-in).
  const char* fixed = std::getenv("BARE_HTTP_PORT");
  const auto port = static_cast<unsigned short>(fixed ? std::atoi(fixed) : 0);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::ofstream(argv[1]) << acceptor.local_endpoint().port() << "\n";
  asio::co_spawn(io, accept(std::move(acceptor), std::shared_ptr<const Answer>(answer)), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& thread : pool) thread.join();
}
