/*
 * Checks the exact texts of the error helpers. os_error_text puts the message before ' (os error
 * N)', and IoError::from_errno maps errno values to kinds while keeping the number and that text.
 * wait_status_text and signal_name describe exits and signals.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace zorvane::util {
namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size check comes first because the unsigned subtraction would wrap when the suffix is
  // longer than the text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(OsErrorText, MessageFollowedByNumber) {
  EXPECT_TRUE(ends_with(os_error_text(ENOENT), " (os error 2)")) << os_error_text(ENOENT);
  EXPECT_TRUE(ends_with(os_error_text(EACCES), " (os error 13)"));
  // A message must come before the suffix, so the text is more than the number alone.
  EXPECT_GT(os_error_text(ENOENT).size(), std::string(" (os error 2)").size());
}

TEST(IoError, FromErrnoCarriesKindAndNumber) {
  struct Case {
    int error;
    IoErrorKind kind;
  };
  for (const Case c : {Case{ENOENT, IoErrorKind::NotFound}, Case{EACCES, IoErrorKind::PermissionDenied},
                       Case{EPERM, IoErrorKind::PermissionDenied}, Case{EEXIST, IoErrorKind::AlreadyExists},
                       Case{EIO, IoErrorKind::Other}}) {
    const IoError error = IoError::from_errno(c.error);
    EXPECT_EQ(error.kind(), c.kind) << c.error;
    EXPECT_EQ(error.raw_os_error(), c.error);
    EXPECT_EQ(std::string(error.what()), os_error_text(c.error));
  }
  const IoError plain(IoErrorKind::InvalidData, "socket path changed type");
  EXPECT_STREQ(plain.what(), "socket path changed type");
  EXPECT_FALSE(plain.raw_os_error().has_value());
}

TEST(WaitStatusText, ExitCodesAndSignals) {
  // W_EXITCODE builds a normal-exit status; a bare signal number as the status means the process
  // was killed by that signal, and WCOREFLAG adds the core dump.
  EXPECT_EQ(wait_status_text(W_EXITCODE(0, 0)), "exit status: 0");
  EXPECT_EQ(wait_status_text(W_EXITCODE(3, 0)), "exit status: 3");
  EXPECT_EQ(wait_status_text(W_EXITCODE(255, 0)), "exit status: 255");
  EXPECT_EQ(wait_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(wait_status_text(SIGTERM), "signal: 15 (SIGTERM)");
  EXPECT_EQ(wait_status_text(SIGSEGV | WCOREFLAG), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(SignalName, KnownAndUnknown) {
  EXPECT_EQ(signal_name(SIGINT), "SIGINT");
  EXPECT_EQ(signal_name(SIGHUP), "SIGHUP");
  // An unknown signal number gives an empty name.
  EXPECT_EQ(signal_name(1000), "");
}

}  // namespace
}  // namespace zorvane::util
