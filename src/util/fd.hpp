#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zorvane::util {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all bytes, continuing short writes and retrying interrupted ones. Throws IoError; a write
// that accepts zero bytes fails with "write zero".
void write_all(int fd, std::string_view data);

// Reads at most `size` bytes once, retrying interruptions; returns the count (0 at end of file).
// Throws IoError.
std::size_t read_some(int fd, void* buffer, std::size_t size);

// Reads until end of file. Throws IoError.
std::string read_to_end(int fd);

// A pipe whose both ends are close-on-exec. Throws IoError.
std::pair<UniqueFd, UniqueFd> make_pipe();

}  // namespace zorvane::util
