/*
 * Encodes and decodes Base64 in the standard padded alphabet and in the URL-safe unpadded one.
 * Both encoders share encode, which works on 24-bit groups. The decoders map each byte to a 6-bit
 * value through a reverse table, where -1 marks any byte outside the alphabet, '=' included.
 * base64_decode only drops the reason that the strict decoder gives.
 */
#include "util/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace zorvane::util {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" packs to 0x4D616E, whose four 6-bit indices 19, 22, 5 and 46 give "TWFu".
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                            std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(alphabet[n >> 6 & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols and "=="; two leftover bytes give three symbols and "=".
  // The unused low bits are zero.
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) {
      n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    }
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    if (rest == 2) {
      out.push_back(alphabet[n >> 6 & 63]);
    }
    if (pad) {
      out.append(rest == 1 ? "==" : "=");
    }
  }
  return out;
}

std::array<int, 256> reverse_table(const char* alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = i;
  }
  return table;
}

// Decodes unpadded text; trailing bits that do not fill a byte must be zero.
std::optional<std::string> decode_unpadded(std::string_view text, const std::array<int, 256>& table) {
  // A text one symbol past whole quads ends in six bits, which cannot make a whole byte.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) {
      return std::nullopt;
    }
    // Masking to 24 bits keeps the accumulator from overflowing; at most its low 12 bits are still
    // needed.
    accumulator = (accumulator << 6 | static_cast<std::uint32_t>(value)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(accumulator >> bits & 0xff));
    }
  }
  // "QQ" decodes to 0x41 with four zero bits left over and is accepted. "QR" leaves 0001 and is
  // rejected.
  if ((accumulator & ((1u << bits) - 1)) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  Base64Decoded decoded = base64_decode_explained(text);
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(decoded.bytes);
}

// Whole quads are decoded first; the last quad (or the incomplete rest) is checked for padding,
// so every failure names the first offending symbol the way the text is read.
Base64Decoded base64_decode_explained(std::string_view text) {
  static const auto table = reverse_table(kStandard);
  Base64Decoded out;
  // A failure clears any bytes already decoded and reports the symbol by its byte value.
  auto invalid_symbol = [&](std::size_t offset) {
    out.bytes.clear();
    out.error = fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[offset]), offset);
    return out;
  };
  const std::size_t rest = text.size() % 4;
  // For a length of 4k+1, a last byte that is neither '=' nor in the alphabet is reported at that
  // last byte before anything else is read.
  if (rest == 1 && text.back() != '=' && table[static_cast<unsigned char>(text.back())] < 0) {
    return invalid_symbol(text.size() - 1);
  }
  // The last complete quad may hold padding, so it is read with the rest.
  const std::size_t body = text.size() < 4 ? 0 : text.size() - rest - (rest == 0 ? 4 : 0);
  out.bytes.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int value = table[static_cast<unsigned char>(text[i + k])];
      if (value < 0) {
        return invalid_symbol(i + k);
      }
      n = n << 6 | static_cast<std::uint32_t>(value);
    }
    out.bytes.push_back(static_cast<char>(n >> 16));
    out.bytes.push_back(static_cast<char>(n >> 8 & 0xff));
    out.bytes.push_back(static_cast<char>(n & 0xff));
  }
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  std::uint32_t n = 0;
  for (std::size_t i = body; i < text.size(); ++i) {
    const std::size_t at = i - body;
    if (text[i] == '=') {
      // '=' cannot be one of the tail's first two symbols, because one byte needs two symbols.
      if (at < 2) {
        return invalid_symbol(i);
      }
      if (padding == 0) {
        first_padding = i;
      }
      ++padding;
      continue;
    }
    // A symbol after padding is reported at the first '=', so "QQ=A" names offset 2.
    if (padding > 0) {
      return invalid_symbol(first_padding);
    }
    const int value = table[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      return invalid_symbol(i);
    }
    n = n << 6 | static_cast<std::uint32_t>(value);
    ++symbols;
  }
  // "QQQQQ" leaves one tail symbol and fails with "Invalid input length: 5". Empty text passes
  // through to an empty result.
  if (!text.empty() && symbols < 2) {
    out.bytes.clear();
    out.error = fmt::format("Invalid input length: {}", body + symbols);
    return out;
  }
  if ((symbols + padding) % 4 != 0) {
    out.bytes.clear();
    out.error = "Invalid padding";
    return out;
  }
  // Two symbols yield one byte and four spare bits, three yield two bytes and two spare bits, and
  // four yield three bytes and none.
  const std::size_t bytes = symbols * 6 / 8;
  const std::size_t bits = symbols * 6 - bytes * 8;
  if ((n & ((1u << bits) - 1)) != 0) {
    const std::size_t last = body + symbols - 1;
    out.bytes.clear();
    out.error = fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last);
    return out;
  }
  n >>= bits;
  for (std::size_t k = bytes; k > 0; --k) {
    out.bytes.push_back(static_cast<char>(n >> (8 * (k - 1)) & 0xff));
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // '=' has no entry in the URL-safe table, so padded text fails as an invalid symbol.
  static const auto table = reverse_table(kUrlSafe);
  return decode_unpadded(text, table);
}

}  // namespace zorvane::util
