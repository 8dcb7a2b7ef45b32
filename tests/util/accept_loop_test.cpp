/*
 * Pins is_transient_accept_errno to one exact list: each errno in the first list counts as
 * transient, while zero and the descriptor, argument and address errors do not.
 */
#include "util/accept_loop.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zorvane::util {
namespace {

TEST(AcceptErrors, OneListOfTransientFailures) {
  for (const int error : {EAGAIN, EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO, EPERM, ENETDOWN,
                          ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH}) {
    EXPECT_TRUE(is_transient_accept_errno(error)) << error;
  }
  for (const int error : {0, EBADF, EINVAL, ENOTSOCK, EFAULT}) EXPECT_FALSE(is_transient_accept_errno(error)) << error;
}

}  // namespace
}  // namespace zorvane::util
