/*
 * Splits a child's piped output into lines for callers that await them: ready() reads chunks of up
 * to 8 KiB into buffer_ until a line feed, the end or a failure is at hand, and take() then cuts
 * one step off the front of the buffer. scanned_ lets each search for a line feed skip bytes that
 * were already searched, and take() sets it back to zero whenever it removes bytes. A last piece
 * without a line feed is still returned as a line before End or Failed is reported.
 */
#include "agent_runtime/claude/pipe_lines.hpp"

#include "utf8/utf8.hpp"
#include "util/error_code.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>

#include <array>

namespace zorvane::agent_runtime::claude {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadBuffer = 8192;

}  // namespace

bool PipeLines::has_step() const { return ended_ || failure_ || buffer_.find('\n', scanned_) != std::string::npos; }

async::Task<void> PipeLines::ready() {
  std::array<char, kReadBuffer> chunk;
  while (!has_step()) {
    // Every byte up to here has been searched, so the next has_step() only looks at the bytes this
    // read appends.
    scanned_ = buffer_.size();
    auto [error, count] = co_await pipe_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is checked, so bytes that come back together with an error are
    // kept.
    buffer_.append(chunk.data(), count);
    // Lost a race: what was read is kept, nothing is recorded.
    if (error == asio::error::operation_aborted) co_return;
    if (error == asio::error::eof) {
      ended_ = true;
    } else if (error) {
      failure_ = util::io_error_from(error).what();
    }
  }
}

OutputLine PipeLines::take() {
  const std::size_t end = buffer_.find('\n');
  std::string line;
  if (end != std::string::npos) {
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    scanned_ = 0;
  } else if (!buffer_.empty() && (ended_ || failure_)) {
    // A last piece without a line feed, taken once nothing more can arrive; the next take() then
    // reports End or Failed.
    line = std::exchange(buffer_, std::string());
    scanned_ = 0;
  } else if (failure_) {
    return OutputLine{OutputLine::Kind::Failed, *failure_};
  } else {
    return OutputLine{OutputLine::Kind::End, {}};
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!utf8::is_valid(line)) return OutputLine{OutputLine::Kind::Failed, "stream did not contain valid UTF-8"};
  return OutputLine{OutputLine::Kind::Line, std::move(line)};
}

async::Task<OutputLine> PipeLines::next() {
  co_await ready();
  // ready() returns without a step only when its read was aborted, so that abort is passed on as
  // an exception.
  if (!has_step()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return take();
}

}  // namespace zorvane::agent_runtime::claude
