#include "util/tcp_table.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/lines.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace zorvane::util {

namespace {

// The line's fields split at runs of spaces.
std::vector<std::string_view> table_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

// A whole field as a number of the base; nothing when any byte is not a digit of it.
template <class Number>
std::optional<Number> table_number(std::string_view text, int base) {
  Number value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90": the address in words of eight hexadecimal digits (one or four), the port in
// four.
std::optional<TcpEndpoint> table_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.size() != 4 || (address.size() != 8 && address.size() != 32)) return std::nullopt;
  const auto port = table_number<std::uint16_t>(port_text, 16);
  if (!port) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < address.size() / 8; ++word) {
    const auto value = table_number<std::uint32_t>(address.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    // The kernel prints each word as the machine holds it in memory.
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  return address.size() == 8 ? ipv4_endpoint(bytes.data(), *port) : ipv6_endpoint(bytes.data(), *port);
}

// The table's text; nothing when it cannot be read.
std::optional<std::string> read_table(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  try {
    return read_to_end(fd.get());
  } catch (const IoError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<TcpTableRow> read_tcp_table_line(std::string_view line) {
  const std::vector<std::string_view> fields = table_fields(line);
  if (fields.size() < 10 || !fields[0].ends_with(':') ||
      !table_number<unsigned>(fields[0].substr(0, fields[0].size() - 1), 10)) {
    return std::nullopt;
  }
  const auto local = table_endpoint(fields[1]);
  const auto remote = table_endpoint(fields[2]);
  const auto state = fields[3].size() == 2 ? table_number<unsigned>(fields[3], 16) : std::nullopt;
  const auto uid = table_number<uid_t>(fields[7], 10);
  const auto inode = table_number<std::uint64_t>(fields[9], 10);
  if (!local || !remote || !state || !uid || !inode) return std::nullopt;
  return TcpTableRow{{*local, *remote}, *state, *uid, *inode};
}

SocketLookup find_socket_in_tcp_tables(const TcpConnection& wanted, const std::filesystem::path& folder) {
  bool read_any = false;
  // A dual-stack socket talking IPv4 is listed in tcp6, so both tables are searched for either family.
  for (const char* name : {"tcp", "tcp6"}) {
    const std::optional<std::string> table = read_table(folder / name);
    if (!table) continue;
    read_any = true;
    for (const std::string_view line : split_lines(*table)) {
      const std::optional<TcpTableRow> row = read_tcp_table_line(line);
      if (row && row->connection == wanted && row->inode != 0) return SocketLookup::found(row->uid);
    }
  }
  if (!read_any) return SocketLookup::unavailable("the kernel's TCP tables cannot be read");
  return SocketLookup::not_found();
}

}  // namespace zorvane::util
