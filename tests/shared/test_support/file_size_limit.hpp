#pragma once

#include <sys/resource.h>

#include <csignal>

namespace zorvane::test {

// Lowers this process's file size limit, with SIGXFSZ ignored, so that a write past it fails
// half-done with EFBIG instead of killing the process; `lift` (or the end of scope) puts both back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_limit_) != 0) return;
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit_;
    small.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    held_ = true;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() { lift(); }

  // Whether the lower limit is in force.
  bool set() const { return set_; }

  void lift() {
    if (!held_) return;
    held_ = false;
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool set_ = false;
  bool held_ = false;
};

}  // namespace zorvane::test
