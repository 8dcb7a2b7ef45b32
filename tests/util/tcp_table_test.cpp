// Reading the kernel's TCP tables (/proc/net/tcp, /proc/net/tcp6), and finding a socket in them.
// The lines are as a little-endian machine prints them.

#include "tcp_endpoints.hpp"
#include "test_support/temp_dir.hpp"
#include "util/tcp_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane::util {
namespace {

using test::endpoint;
using Outcome = SocketLookup::Outcome;

// The heading that starts each kernel TCP table. It must not read as a row, and the fixture writes
// it first in every file.
constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
constexpr const char* kEstablished =
    "   3: 0100007F:A2B4 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4321 1 "
    "0000000000000000 20 4 30 10 -1";

// A row needs every field through the inode. Fields after it may be absent, as the link-local case
// shows, or padded with spaces. Addresses must be exactly 8 or 32 hex digits and ports exactly 4.
// The uid must fit 32 bits, so 4294967296 is refused rather than wrapped.
TEST(TcpTableLine, ReadsRowsAndNothingElse) {
  struct Case {
    std::string line;
    std::optional<TcpTableRow> row;
  };
  const Case cases[] = {
      {kEstablished, TcpTableRow{{endpoint("127.0.0.1", 0xA2B4), endpoint("127.0.0.1", 8080)}, 1, 1000, 4321}},
      // A listener: no other end.
      {"   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1028 1 "
       "000000006ef17664 100 0 0 10 0                      ",
       TcpTableRow{{endpoint("0.0.0.0", 2024), endpoint("0.0.0.0", 0)}, 10, 0, 1028}},
      // A dual-stack socket talking IPv4: mapped addresses fold to IPv4; a socket in time-wait
      // has inode 0.
      {"   0: 0000000000000000FFFF00000100007F:8D25 0000000000000000FFFF00000100007F:C532 06 00000000:00000000 "
       "03:000009D1 00000000     0        0 0 3 000000005b8e70e4",
       TcpTableRow{{endpoint("127.0.0.1", 0x8D25), endpoint("127.0.0.1", 0xC532)}, 6, 0, 0}},
      {"  12: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:E1F2 01 00000000:00000000 "
       "00:00000000 00000000 65534        0 99887766 1 0000000000000000 20 4 1 10 -1",
       TcpTableRow{{endpoint("::1", 8080), endpoint("::1", 0xE1F2)}, 1, 65534, 99887766}},
      {"  1: 000080FE000000000200010004000300:0016 B80D0120000000000000000001000000:D431 01 0:0 0:0 0 42 0 7",
       TcpTableRow{{endpoint("fe80::1:2:3:4", 22), endpoint("2001:db8::1", 0xD431)}, 1, 42, 7}},
      {kHeading, std::nullopt},
      {"", std::nullopt},
      // Cut short before the inode.
      {"   3: 0100007F:A2B4 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0", std::nullopt},
      // Not numbers where numbers go.
      {"   x: 0100007F:A2B4 0100007F:1F90 01 0:0 0:0 0 1000 0 4321", std::nullopt},
      {"   3: 0100007G:A2B4 0100007F:1F90 01 0:0 0:0 0 1000 0 4321", std::nullopt},
      {"   3: 0100007F:A2B4 0100007F:1F90 01 0:0 0:0 0 -1 0 4321", std::nullopt},
      {"   3: 0100007F:A2B4 0100007F:1F90 01 0:0 0:0 0 1000 0 43x1", std::nullopt},
      {"   3: 0100007F:A2B4 0100007F:1F90 0x1 0:0 0:0 0 1000 0 4321", std::nullopt},
      // Addresses and ports of the wrong width, or without their port.
      {"   3: 100007F:A2B4 0100007F:1F90 01 0:0 0:0 0 1000 0 4321", std::nullopt},
      {"   3: 0100007F:A2B45 0100007F:1F90 01 0:0 0:0 0 1000 0 4321", std::nullopt},
      {"   3: 0100007F 0100007F:1F90 01 0:0 0:0 0 1000 0 4321", std::nullopt},
      {"   3: 0000000000000000FFFF00000100007F0:A2B4 0100007F:1F90 01 0:0 0:0 0 1000 0 4321", std::nullopt},
      // A uid past 32 bits.
      {"   3: 0100007F:A2B4 0100007F:1F90 01 0:0 0:0 0 4294967296 0 4321", std::nullopt},
  };
  // Comparing optionals checks both that a row was read and every field of it.
  for (const Case& c : cases) EXPECT_EQ(read_tcp_table_line(c.line), c.row) << c.line;
}

// Writes table files, each prefixed with the heading, into a temporary directory laid out like
// /proc/net, so lookups never read the real tables.
class TcpTables : public testing::Test {
 protected:
  void write(const char* name, const std::string& rows) {
    test::write_file(dir_ / name, std::string(kHeading) + "\n" + rows);
  }
  test::TempDir dir_;
};

// tcp holds the established IPv4 row. tcp6 holds two dual-stack rows for loopback: one in
// time-wait with inode 0, and one open with uid 77. A socket is found only in a row with a nonzero
// inode and the exact local-remote order, and then its owner's uid is returned.
TEST_F(TcpTables, FindTheOwnerOfAnOpenSocketWithTheExactPair) {
  write("tcp", std::string(kEstablished) + "\n");
  write("tcp6",
        "   0: 0000000000000000FFFF00000100007F:8D25 0000000000000000FFFF00000100007F:C532 06 0:0 0:0 0 0 0 0\n"
        "   1: 0000000000000000FFFF00000100007F:8D26 0000000000000000FFFF00000100007F:C532 01 0:0 0:0 0 77 0 5\n");
  struct Case {
    TcpConnection wanted;
    Outcome outcome;
    uid_t uid;
  };
  const Case cases[] = {
      {{endpoint("127.0.0.1", 0xA2B4), endpoint("127.0.0.1", 8080)}, Outcome::Found, 1000},
      // In tcp6 as a mapped address.
      {{endpoint("::ffff:127.0.0.1", 0x8D26), endpoint("127.0.0.1", 0xC532)}, Outcome::Found, 77},
      // No file holds it any more.
      {{endpoint("127.0.0.1", 0x8D25), endpoint("127.0.0.1", 0xC532)}, Outcome::NotFound, 0},
      // The pair seen from the other side is another socket.
      {{endpoint("127.0.0.1", 8080), endpoint("127.0.0.1", 0xA2B4)}, Outcome::NotFound, 0},
      {{endpoint("127.0.0.2", 0xA2B4), endpoint("127.0.0.1", 8080)}, Outcome::NotFound, 0},
  };
  for (const Case& c : cases) {
    const SocketLookup found = find_socket_in_tcp_tables(c.wanted, dir_.path());
    // The local endpoint is streamed so a failing case can be told apart from the others.
    EXPECT_EQ(found.outcome, c.outcome) << to_text(c.wanted.local);
    EXPECT_EQ(found.uid, c.uid) << to_text(c.wanted.local);
  }
}

// With neither file present the lookup is Unavailable with a fixed message. One readable file,
// even one holding only the heading, is enough for a plain NotFound.
TEST_F(TcpTables, AreUnavailableOnlyWhenNeitherCanBeRead) {
  const TcpConnection wanted{endpoint("127.0.0.1", 0xA2B4), endpoint("127.0.0.1", 8080)};
  const SocketLookup none = find_socket_in_tcp_tables(wanted, dir_.path());
  EXPECT_EQ(none.outcome, Outcome::Unavailable);
  EXPECT_EQ(none.failure, "the kernel's TCP tables cannot be read");
  write("tcp6", "");
  EXPECT_EQ(find_socket_in_tcp_tables(wanted, dir_.path()).outcome, Outcome::NotFound);
}

}  // namespace
}  // namespace zorvane::util
