#include "async/accept.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace zorvane::async {

bool is_transient_accept_error(const boost::system::error_code& error) {
  namespace error_of = asio::error;
  if (error == error_of::connection_aborted || error == error_of::no_descriptors ||
      error == error_of::no_buffer_space || error == error_of::no_memory || error == error_of::interrupted ||
      error == error_of::try_again) {
    return true;
  }
  // Not named by Asio: the system's table of open files is full, or the peer's protocol failed
  // while the connection was being taken (accept(2) passes these on).
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case ENFILE:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace zorvane::async
