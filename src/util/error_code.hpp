#pragma once

#include "util/error.hpp"

#include <boost/system/error_code.hpp>

namespace zorvane::util {

// An Asio or Boost.System error as an I/O error: an operating-system error reads
// "… (os error N)" like every other; any other error keeps its own message.
IoError io_error_from(const boost::system::error_code& error);

}  // namespace zorvane::util
