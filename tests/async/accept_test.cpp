/*
 * Checks that is_transient_accept_error returns true for the accept failures a listener should
 * pause and retry on and false for the rest, with codes built both from Asio's error names and
 * from raw errno values.
 */
#include "async/accept.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace zorvane::async {
namespace {

namespace error_of = boost::asio::error;

// The event loop's listeners pause on the same failures as the blocking ones: Asio's names for
// them are the system's numbers.
TEST(AcceptErrors, AreTheSystemNumbersOfUtilsOneList) {
  for (const boost::system::error_code error :
       {boost::system::error_code(error_of::connection_aborted), boost::system::error_code(error_of::no_descriptors),
        boost::system::error_code(error_of::no_buffer_space), boost::system::error_code(error_of::no_memory),
        boost::system::error_code(error_of::interrupted), boost::system::error_code(error_of::try_again),
        boost::system::error_code(ENFILE, boost::system::system_category()),
        boost::system::error_code(ENETUNREACH, boost::system::system_category())}) {
    EXPECT_TRUE(is_transient_accept_error(error)) << error.message();
  }
  // no_descriptors above is EMFILE under Asio's name in the system category, yet EMFILE in the
  // generic category must be refused, so the check compares the category as well as the number.
  for (const boost::system::error_code error :
       {boost::system::error_code(error_of::operation_aborted), boost::system::error_code(error_of::bad_descriptor),
        boost::system::error_code(error_of::invalid_argument), boost::system::error_code(error_of::eof),
        boost::system::error_code(EMFILE, boost::system::generic_category())}) {
    EXPECT_FALSE(is_transient_accept_error(error)) << error.message();
  }
}

}  // namespace
}  // namespace zorvane::async
