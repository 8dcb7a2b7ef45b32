#pragma once

// Frame bytes built by hand, socket pairs, and an in-memory stream for the frame tests.

#include "test_support/sockets.hpp"
#include "util/fd.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvane::daemon_api::protocol::test {

namespace asio = boost::asio;

using zorvane::test::socket_pair;

inline std::string header(std::uint32_t length, std::uint8_t kind) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length), static_cast<char>(kind)};
}

inline std::string frame_bytes(std::uint8_t kind, const std::string& payload) {
  return header(static_cast<std::uint32_t>(payload.size()), kind) + payload;
}

// Runs a coroutine to completion on the context; rethrows what it threw.
template <class T>
T run_coroutine(asio::io_context& io, const std::function<asio::awaitable<T>()>& body) {
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await body()); },
      [&](std::exception_ptr error) { failure = error; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// A stream whose reads hand out scripted pieces in order (as much of the next piece as fits),
// then the end of the stream; writes take everything they are given. Both are counted, so a test
// sees how many system calls a socket would have cost.
class ScriptedStream {
 public:
  using executor_type = asio::io_context::executor_type;

  ScriptedStream(asio::io_context& io, std::vector<std::string> pieces) : executor_(io.get_executor()) {
    // A socket never reads nothing short of the end.
    for (std::string& piece : pieces) {
      if (!piece.empty()) pieces_.push_back(std::move(piece));
    }
  }

  executor_type get_executor() { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          ++reads;
          largest_read = std::max(largest_read, asio::buffer_size(into));
          boost::system::error_code error;
          std::size_t count = 0;
          if (pieces_.empty()) {
            error = asio::error::eof;
          } else {
            count = asio::buffer_copy(into, asio::buffer(pieces_.front()));
            pieces_.front().erase(0, count);
            if (pieces_.front().empty()) pieces_.pop_front();
          }
          complete(std::move(handler), error, count);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          ++writes;
          std::string bytes(asio::buffer_size(from), '\0');
          asio::buffer_copy(asio::buffer(bytes), from);
          written += bytes;
          complete(std::move(handler), boost::system::error_code(), bytes.size());
        },
        token, buffers);
  }

  int reads = 0;
  // The largest buffer a read offered: what the reader had allocated ahead of the bytes.
  std::size_t largest_read = 0;
  int writes = 0;
  std::string written;

 private:
  template <class Handler>
  void complete(Handler handler, boost::system::error_code error, std::size_t count) {
    auto executor = asio::get_associated_executor(handler, executor_);
    asio::post(executor, [handler = std::move(handler), error, count]() mutable { std::move(handler)(error, count); });
  }

  executor_type executor_;
  std::deque<std::string> pieces_;
};

}  // namespace zorvane::daemon_api::protocol::test
