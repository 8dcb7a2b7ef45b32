/*
 * Wraps OpenSSL's EVP digest API in a movable Sha256 whose State owns one EVP_MD_CTX and frees it
 * in its destructor. Callers chain update calls, then read the result once with finish or
 * finish_hex. sha256_hex and sha256_file_hex build on this, the latter streaming the file in 64
 * KiB reads. Any OpenSSL failure throws Error.
 */
#include "util/sha256.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/hex.hpp"

#include <openssl/evp.h>

#include <fcntl.h>

namespace zorvane::util {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

// state_ is built before the context is made, so when the constructor throws, its destructor still
// frees the context.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw Error("failed to initialise SHA-256");
  }
}

// Defaulted here, where State is complete, because unique_ptr<State> needs the full type to delete
// it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(state_->context, data, size) != 1) {
    throw Error("failed to update SHA-256");
  }
  return *this;
}

Sha256& Sha256::update(std::string_view data) { return update(data.data(), data.size()); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  // The call must succeed and also write exactly 32 bytes.
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &size) != 1 || size != digest.size()) {
    throw Error("failed to finish SHA-256");
  }
  return digest;
}

std::string Sha256::finish_hex() {
  const auto digest = finish();
  return hex_encode(digest.data(), digest.size());
}

std::string sha256_hex(std::string_view data) { return Sha256().update(data).finish_hex(); }

std::string sha256_file_hex(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw IoError::last_os_error();
  }
  Sha256 hasher;
  char buffer[65536];
  for (;;) {
    const std::size_t count = read_some(fd.get(), buffer, sizeof buffer);
    // read_some returning 0 marks end of file; an empty file gives the digest of no bytes.
    if (count == 0) {
      return hasher.finish_hex();
    }
    hasher.update(buffer, count);
  }
}

}  // namespace zorvane::util
