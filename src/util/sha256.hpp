#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvane::util {

// Streaming SHA-256. Content identities throughout the system are its lower-case hex digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(std::string_view data);
  Sha256& update(const void* data, std::size_t size);

  // Ends the computation; the object may not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The lower-case hex SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view data);

// The digest of a file's content, read in chunks. Throws IoError.
std::string sha256_file_hex(const std::string& path);

}  // namespace zorvane::util
