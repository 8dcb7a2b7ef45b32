#include "async/accept.hpp"

#include "util/accept_loop.hpp"

namespace zorvane::async {

bool is_transient_accept_error(const boost::system::error_code& error) {
  // Asio reports accept(2)'s failures as system errors carrying the error number (its own names,
  // such as connection_aborted, included).
  return error.category() == boost::system::system_category() && util::is_transient_accept_errno(error.value());
}

}  // namespace zorvane::async
