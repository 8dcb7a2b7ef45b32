/*
 * Produces the text and numbers the catalog stores: path text, trimmed optional strings, epoch
 * milliseconds that saturate instead of overflowing, and stable run ids. catalog_id hashes the
 * source and locator with SHA-1 through OpenSSL, so the same pair always gives the same id.
 */
#include "run_catalog/text.hpp"

#include "utf8/utf8.hpp"
#include "util/uuid.hpp"
#include "util/whitespace.hpp"

#include <openssl/evp.h>

#include <array>
#include <limits>
#include <stdexcept>

namespace zorvane::run_catalog {

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::optional<std::string> nonempty(std::string_view value) {
  std::string_view trimmed = util::trim_unicode(value);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string> nonempty(const std::optional<std::string>& value) {
  return value ? nonempty(std::string_view(*value)) : std::nullopt;
}

std::int64_t epoch_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  if (seconds < 0) {
    return 0;
  }
  // Comparing seconds with max / 1000 first keeps the multiplication from overflowing, and the
  // addition is checked separately. For example, (1, 500000000) gives 1000 + 500 = 1500.
  if (seconds > max / 1000) {
    return max;
  }
  const std::int64_t whole = seconds * 1000;
  const std::int64_t part = nanoseconds / 1'000'000;
  return whole > max - part ? max : whole + part;
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  // Times before the epoch return 0 before the split. After it, since - secs is the sub-second
  // remainder, below one second.
  if (since < decltype(since)::zero()) {
    return 0;
  }
  const auto secs = duration_cast<seconds>(since);
  return epoch_ms(secs.count(), duration_cast<nanoseconds>(since - secs).count());
}

std::int64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

std::string catalog_id(std::string_view source_id, std::string_view locator) {
  // RFC 9562 name-based UUID, version 5: SHA-1 over the namespace's bytes and the name.
  static constexpr std::array<unsigned char, 16> url_namespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::string name = "zorvane-run://";
  name.append(source_id).append("/").append(locator);

  // The buffer fits any digest, but only the first 16 of SHA-1's 20 bytes are used.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, url_namespace.data(), url_namespace.size()) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  // The context is freed on success and failure alike, before any throw.
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    throw std::runtime_error("SHA-1 is not available");
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = digest[i];
  }
  // The top four bits of byte 6 become 5, the version, and the top two bits of byte 8 become
  // binary 10, the variant that name-based UUIDs require.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return util::Uuid(bytes).to_string();
}

}  // namespace zorvane::run_catalog
