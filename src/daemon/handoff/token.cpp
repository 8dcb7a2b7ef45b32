/*
 * Passes the handoff token through an inherited pipe. TokenPipe::carrying fills a fresh pipe and
 * keeps only its read end for the child, and argument names that descriptor as fd:N. In the child,
 * resolve_token reads the token back up to end of file.
 */
#include "daemon/handoff/token.hpp"

#include "util/error.hpp"
#include "util/whitespace.hpp"

#include <charconv>

namespace zorvane::daemon::handoff {

namespace {

constexpr std::string_view kFdPrefix = "fd:";
// A token is a 36-character UUID; anything much longer is not one.
constexpr std::size_t kMaxTokenBytes = 256;

}  // namespace

TokenPipe TokenPipe::carrying(const std::string& token) {
  auto [read_end, write_end] = util::make_pipe();
  // Far below the pipe's capacity, so the write cannot block.
  util::write_all(write_end.get(), token);
  return TokenPipe(std::move(read_end));
}

std::string TokenPipe::argument() const { return std::string(kFdPrefix) + std::to_string(read_end_.get()); }

std::string resolve_token(std::string_view value) {
  // A value without the fd: prefix is the token itself.
  if (!value.starts_with(kFdPrefix)) return std::string(value);
  const std::string_view number = value.substr(kFdPrefix.size());
  int fd = -1;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
  // Trailing characters and negative numbers are rejected, e.g. fd:7x or fd:-1.
  if (error != std::errc() || end != number.data() + number.size() || fd < 0) {
    throw util::Error("failed to read daemon handoff token: invalid descriptor " + std::string(number));
  }
  util::UniqueFd source(fd);
  std::string token;
  char buffer[kMaxTokenBytes];
  try {
    for (;;) {
      const std::size_t count = util::read_some(source.get(), buffer, sizeof buffer);
      // Reading stops at end of file, which a pipe reports only once every write end is closed.
      if (count == 0) break;
      token.append(buffer, count);
      // The size is checked after each append: a token of exactly 256 bytes passes, while one more
      // byte fails.
      if (token.size() > kMaxTokenBytes) throw util::Error("token is too long");
    }
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to read daemon handoff token: ") + error.what());
  }
  return std::string(util::trim_unicode(token));
}

}  // namespace zorvane::daemon::handoff
