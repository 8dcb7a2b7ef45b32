#pragma once

// The line layer of the handoff connection: one UTF-8 line per message, ended by "\n", at most
// 16 MiB before the newline; reads and writes bounded by the socket's time-outs.

#include "util/fd.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane::daemon::handoff {

// The handoff connection: a connected, blocking Unix stream socket.
using Connection = util::UniqueFd;

inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kIoTimeout{15};

// Sets the read and write time-outs of a blocking socket. Throws util::IoError.
void set_io_timeouts(int fd, std::chrono::milliseconds timeout = kIoTimeout);

// Reads one line, newline included, consuming nothing after it (so a descriptor message that
// follows reaches recvmsg whole). Throws util::IoError: the read's own error (a time-out
// included), unexpected end "daemon replacement stream closed", invalid data "daemon replacement
// manifest is too large" past 16 MiB, or invalid data for a line that is not UTF-8.
std::string read_line(int fd);

// The line without the white space at its end (its start is left alone).
std::string_view trim_line(std::string_view line);

// Reads a line and checks it against `expected` after trimming its end; a different line fails
// with `failure` (kind other); the read's own errors (the end of stream included) pass unchanged.
void expect_line(int fd, std::string_view expected, const char* failure);

// Writes `text` and a newline, all bytes, retrying interruptions, without raising SIGPIPE.
// Throws util::IoError unchanged (a write time-out included).
void write_line(int fd, std::string_view text);

}  // namespace zorvane::daemon::handoff
