// The readers of what the kernel sends about sockets. A line of its TCP tables reads as a row or
// not at all, and a row written back as the kernel writes it reads as the same row. Any bytes as a
// socket diagnostics answer read as an outcome and nothing else; a socket's record read as the
// answer is found only with an open file and the wanted pair, and then with its owner.

#include "sock_diag_answers.hpp"
#include "util/sock_diag.hpp"
#include "util/tcp_table.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace zorvane;

// An endpoint as the kernel prints it: the address in words as the machine holds them, the port.
std::string table_text(const util::TcpEndpoint& endpoint) {
  std::string text;
  char word_text[9];
  const std::size_t words = endpoint.family == AF_INET ? 1 : 4;
  for (std::size_t word = 0; word < words; ++word) {
    std::uint32_t value = 0;
    std::memcpy(&value, endpoint.address.data() + word * 4, 4);
    std::snprintf(word_text, sizeof word_text, "%08X", value);
    text += word_text;
  }
  char port[6];
  std::snprintf(port, sizeof port, "%04X", endpoint.port);
  return text + ":" + port;
}

void check_lines(std::string_view input) {
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    const std::optional<util::TcpTableRow> row = util::read_tcp_table_line(line);
    if (!row) continue;
    char state[3];
    std::snprintf(state, sizeof state, "%02X", row->state & 0xff);
    if (row->state > 0xff) std::abort();
    const std::string written = "  0: " + table_text(row->connection.local) + " " + table_text(row->connection.remote) +
                                " " + state + " 00000000:00000000 00:00000000 00000000 " + std::to_string(row->uid) +
                                " 0 " + std::to_string(row->inode) + " 1 0000000000000000";
    if (util::read_tcp_table_line(written) != row) std::abort();
  }
}

void check_answer(std::string_view input) {
  const util::TcpConnection wanted{util::ipv4_endpoint(reinterpret_cast<const std::uint8_t*>("\x7f\0\0\x01"), 40000),
                                   util::ipv4_endpoint(reinterpret_cast<const std::uint8_t*>("\x7f\0\0\x01"), 8080)};
  const util::SocketLookup any = util::read_sock_diag_answer(input, wanted, 1);
  if (any.outcome == util::SocketLookup::Outcome::Unavailable && any.failure.empty()) std::abort();
  // The input's first bytes as a socket's record.
  if (input.size() < sizeof(inet_diag_msg)) return;
  const std::string answer =
      test::netlink_message(SOCK_DIAG_BY_FAMILY, 1, std::string(input.substr(0, sizeof(inet_diag_msg))));
  inet_diag_msg record;
  std::memcpy(&record, input.data(), sizeof record);
  const util::SocketLookup found = util::read_sock_diag_answer(answer, wanted, 1);
  if (found.outcome != util::SocketLookup::Outcome::Found) return;
  const util::SocketLookup again = util::read_sock_diag_answer(
      test::socket_message(1, record.idiag_family, wanted.local, wanted.remote, record.idiag_uid, record.idiag_inode),
      wanted, 1);
  if (record.idiag_inode == 0 || found.uid != record.idiag_uid || ntohs(record.id.idiag_sport) != 40000 ||
      again.outcome != found.outcome || again.uid != found.uid) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_lines(input);
  check_answer(input);
  return 0;
}
