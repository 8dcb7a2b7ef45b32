/*
 * Decodes, checks, repairs and encodes UTF-8. decode reads one sequence at a position and judges
 * whether it is well-formed. is_valid and lossy step over ASCII bytes themselves and call decode
 * at every other byte: is_valid fails at the first ill-formed result, and lossy replaces each
 * ill-formed subpart. append does the reverse of decode for one code point.
 */
#include "utf8/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zorvane::utf8 {

Sequence decode(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(pos);
  const std::size_t length = sequence_length(lead);
  if (length == 1) return {1, 0, lead};
  if (length == 0) return {0, 1, 0};
  // Only the second byte has a narrower range: it rules out overlong forms, surrogates and
  // values past U+10FFFF.
  std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  // 0xED stops at 0x9F to exclude surrogates, and 0xF4 stops at 0x8F to exclude values past
  // U+10FFFF.
  std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  // Keeps only the lead's payload bits: length 2 masks with 0x1F, 3 with 0x0F, 4 with 0x07.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    // A missing or out-of-range byte ends the sequence with subpart i and leaves that byte to
    // start the next one: E2 82 41 gives subpart 2, then 'A' is read on its own.
    if (pos + i >= bytes.size() || byte(pos + i) < low || byte(pos + i) > high) return {0, i, 0};
    // For C3 A9 this gives 3 << 6 | 0x29 = U+00E9.
    value = value << 6 | (byte(pos + i) & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {length, 0, value};
}

bool is_valid(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Runs of ASCII, the bulk of most text, are checked eight bytes at a time.
    std::uint64_t word;
    while (bytes.size() - pos >= sizeof word) {
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      // Any byte with its high bit set stops the word scan, and that byte is then handled on its
      // own.
      if (word & 0x8080808080808080u) break;
      pos += sizeof word;
    }
    if (pos == bytes.size()) break;
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = decode(bytes, pos).length;
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Well-formed runs are copied whole; only an ill-formed subpart breaks one.
  std::size_t copied = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Sequence sequence = decode(bytes, pos);
    if (sequence.length == 0) {
      out.append(bytes.substr(copied, pos - copied));
      out.append(kReplacementText);
      // subpart is at least 1, so the loop always moves forward.
      pos += sequence.subpart;
      copied = pos;
    } else {
      pos += sequence.length;
    }
  }
  out.append(bytes.substr(copied));
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_path(const std::filesystem::path& path) { return lossy(path.string()); }

}  // namespace zorvane::utf8
