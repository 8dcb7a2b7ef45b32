/*
 * Maps an Asio stream error to the I/O error the frame coroutines throw, so the end of the stream
 * reads "early eof".
 */
#include "daemon_api/protocol/frame_async.hpp"

#include "util/error_code.hpp"

#include <boost/asio/error.hpp>

namespace zorvane::daemon_api::protocol {

util::IoError io_error_from(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof) {
    return early_eof();
  }
  return util::io_error_from(error);
}

}  // namespace zorvane::daemon_api::protocol
