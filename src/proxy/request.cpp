/*
 * Reads an HTTP request from a socket and prepares its path for routing. read_request_head reads
 * until the blank line that ends the head, refuses lines another server might parse differently,
 * and keeps whatever body bytes arrived with the head. read_request_body then reads up to the
 * Content-Length before its own deadline. normalize_request_path decodes and resolves the target
 * so that path_needs_route matches on the resolved form. constant_time_equal compares two strings
 * in time that does not depend on where they differ. Every rejection is thrown as a Refusal
 * carrying the HTTP status.
 */
#include "proxy/request.hpp"

#include "ascii/ascii.hpp"
#include "utf8/utf8.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/whitespace.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zorvane::proxy {

namespace {

constexpr std::size_t kReadPiece = 4096;
constexpr std::size_t kMaxHead = 65536;

constexpr std::string_view kFreePaths[] = {"/chat",     "/input",         "/api.md",       "/observe",
                                           "/skill.md", "/observe/image", "/chat/messages"};

// Thrown by append_piece when the deadline passes before anything arrives.
struct TooLate {};

// Reads once into the end of `buffer`, waiting no later than `deadline`; the count read (0 at the
// end). Throws util::IoError, TooLate.
std::size_t append_piece(int fd, std::string& buffer, Clock::time_point deadline) {
  char piece[kReadPiece];
  for (;;) {
    // A wait that reaches the deadline throws TooLate; a signal interrupting recv just retries.
    if (!util::readable_before(fd, deadline)) throw TooLate{};
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got >= 0) {
      buffer.append(piece, static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) throw util::IoError::last_os_error();
  }
}

// RFC 9110's token characters.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (ascii::is_alnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool has_line_break_or_nul(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    // Words are runs separated by space, tab, vertical tab or form feed. For example, "GET  /x
    // HTTP/1.1" gives three words, and the head reader uses the first two.
    const std::size_t start = line.find_first_not_of(" \t\v\f", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(" \t\v\f", start);
    words.push_back(line.substr(start, end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return words;
}

std::optional<std::uint64_t> decimal_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // At most 19 digits keeps the value below 10^19, under the 64-bit limit of about 1.8×10^19, so
  // no per-digit overflow check is needed.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!ascii::is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool unreserved(char c) { return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

[[noreturn]] void malformed() { throw Refusal(400, "malformed request header"); }

}  // namespace

HttpRequest read_request_head(int fd, Clock::time_point deadline) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    // The search restarts three bytes before the old end, so a "\r\n\r\n" split across two reads
    // is still found without rescanning everything.
    const std::size_t searched = buffer.size() < 3 ? 0 : buffer.size() - 3;
    std::size_t got = 0;
    try {
      got = append_piece(fd, buffer, deadline);
    } catch (const util::IoError& e) {
      throw Refusal(400, std::string("failed to read request: ") + e.what());
    } catch (const TooLate&) {
      throw Refusal(408, "request headers were not received in time");
    }
    head_end = buffer.find("\r\n\r\n", searched);
    if (head_end != std::string::npos) break;
    // The size limit is checked only after a read, so the buffer can exceed kMaxHead by up to one
    // piece before the request is refused.
    if (buffer.size() > kMaxHead) throw Refusal(400, "request headers are too large");
    if (got == 0) throw Refusal(400, "client closed request before headers completed");
  }

  const std::string head = utf8::lossy(std::string_view(buffer).substr(0, head_end));
  std::vector<std::string_view> lines;
  for (std::string_view rest = head;;) {
    const std::size_t end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  HttpRequest request;
  // Lines were split at CR LF only, so any CR, LF or NUL still inside a line means a bare line end
  // or an embedded NUL.
  if (has_line_break_or_nul(lines.front())) malformed();
  const std::vector<std::string_view> words = words_of(lines.front());
  if (words.empty()) throw Refusal(400, "request method missing");
  if (words.size() < 2) throw Refusal(400, "request target missing");
  request.method = std::string(words[0]);
  request.target = std::string(words[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;
    // A line another server could read differently from us (a bare CR or LF as a line end, a NUL,
    // white space around the name, a continuation line) is refused, never passed on.
    if (has_line_break_or_nul(line)) malformed();
    const std::size_t colon = line.find(':');
    // The name must be a non-empty token right up to the colon, so a space before the colon, or a
    // continuation line starting with white space, is refused.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) malformed();
    // Names are lower-cased as map keys; a repeated header keeps its last value.
    request.headers[ascii::to_lower(line.substr(0, colon))] = std::string(util::trim_unicode(line.substr(colon + 1)));
  }
  // Only Content-Length framing is read. A Transfer-Encoding without a Content-Length gets 411;
  // when both are present, the Content-Length decides.
  if (!request.headers.contains("content-length") && request.headers.contains("transfer-encoding")) {
    throw Refusal(411, "request body needs a Content-Length");
  }
  // What came with the head; read_request_body reads the rest.
  request.body = buffer.substr(head_end + 4);
  return request;
}

void read_request_body(int fd, HttpRequest& request, std::uint64_t most, Clock::time_point deadline) {
  const auto length_header = request.headers.find("content-length");
  const std::uint64_t length =
      length_header == request.headers.end() ? 0 : decimal_length(length_header->second).value_or(0);
  if (length > most) throw Refusal(413, "request body is too large");
  // The body grows as it arrives: a large Content-Length alone reserves nothing.
  while (request.body.size() < length) {
    std::size_t got = 0;
    try {
      got = append_piece(fd, request.body, deadline);
    } catch (const util::IoError& e) {
      throw Refusal(400, std::string("failed to read request body: ") + e.what());
    } catch (const TooLate&) {
      throw Refusal(408, "request body was not received in time");
    }
    if (got == 0) throw Refusal(400, "failed to read request body: unexpected end of file");
  }
  // Bytes beyond the length, whether read with the head or in the last piece, are cut off.
  if (request.body.size() > length) request.body.resize(static_cast<std::size_t>(length));
}

std::optional<std::string> normalize_request_path(std::string_view path) {
  const std::size_t query_at = path.find('?');
  const std::string_view query = query_at == std::string_view::npos ? "" : path.substr(query_at);
  const std::string_view raw = path.substr(0, query_at);
  // A target that does not start with "/" (such as "*" or an absolute URL) is returned unchanged,
  // query included.
  if (!raw.starts_with('/')) return std::string(path);

  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && ascii::hex_digit_value(raw[i + 1]) >= 0 &&
        ascii::hex_digit_value(raw[i + 2]) >= 0) {
      const char value =
          static_cast<char>(ascii::hex_digit_value(raw[i + 1]) * 16 + ascii::hex_digit_value(raw[i + 2]));
      // For example, "/a/%2e%2e/b" decodes to "/a/../b" and resolves to "/b". Escapes of other
      // characters, such as "%20", stay escaped as written.
      if (unreserved(value)) {
        decoded += value;
        i += 2;
        continue;
      }
      // An escaped separator is one the world may decode after we have matched.
      if (value == '/' || value == '\\') return std::nullopt;
    } else if (c == '%') {
      // A "%" that starts no escape could join what follows it into one once the escape after it
      // is decoded here ("%%32e" becomes "%2e"), which the world would read as a dot.
      return std::nullopt;
    }
    const unsigned char byte = static_cast<unsigned char>(c);
    // A raw backslash or control byte anywhere in the path is refused.
    if (c == '\\' || byte < 0x20 || byte == 0x7f) return std::nullopt;
    decoded += c;
  }

  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  std::string_view rest = std::string_view(decoded).substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    // Only the last segment sets the final value: a path ending in "/", "/." or "/.." keeps a
    // trailing slash, so "/a/b/.." gives "/a/".
    trailing_slash = last && (segment.empty() || segment == "." || segment == "..");
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const std::string_view segment : segments) out.append("/").append(segment);
  // An empty result, as for "/" or "/./", becomes "/"; the query is appended untouched.
  if (trailing_slash || out.empty()) out += '/';
  out += query;
  return out;
}

bool path_needs_route(std::string_view path) {
  for (const std::string_view guarded : {"/api", "/replay", "/sessions"}) {
    // A guarded prefix matches itself or a sub-path, never a longer word: "/api/x" needs a route
    // here, while "/apix" only reaches the default below.
    if (path == guarded || (path.starts_with(guarded) && path.substr(guarded.size()).starts_with('/'))) return true;
  }
  for (const std::string_view free : kFreePaths) {
    if (path == free) return false;
  }
  return !(path.starts_with("/assets/") || path.starts_with("/static/"));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  const std::size_t longest = std::max(a.size(), b.size());
  // The loop runs over the longer length with missing bytes read as 0, and a length mismatch alone
  // marks a difference, so "ab" and "ab\0" still compare unequal.
  unsigned difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < longest; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

}  // namespace zorvane::proxy
