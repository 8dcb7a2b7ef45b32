/*
 * Converts a Boost error code into an IoError, sending operating-system and generic codes through
 * the errno path so their messages match.
 */
#include "util/error_code.hpp"

namespace zorvane::util {

IoError io_error_from(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() || error.category() == boost::system::generic_category()) {
    return IoError::from_errno(error.value());
  }
  return IoError(IoErrorKind::Other, error.message());
}

}  // namespace zorvane::util
