#pragma once

// A listener run by another user (nobody), for tests of clients that must not write to a socket
// they do not own: a socket path may sit in a folder others can write. Needs root.

#include "util/fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace zorvane::test {

inline constexpr uid_t kNobody = 65534;

// A process of user nobody listening at `path`; for each connection it reports how many bytes it
// was sent before the client closed.
class ForeignListener {
 public:
  explicit ForeignListener(const std::filesystem::path& path);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // The byte count of the next connection that ends, waiting 30 s at most; -1 without one.
  std::int64_t next_count();

 private:
  pid_t pid_ = -1;
  util::UniqueFd counts_;
};

}  // namespace zorvane::test
