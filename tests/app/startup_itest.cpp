// `zorvane app` as a user starts it: the lines it prints, the port it finds, the browser it opens,
// the status it serves, and how it ends.

#include "app_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <vector>

namespace zorvane::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// The root is given through a directory symlink. The app must print and serve the resolved path,
// not the one it was given.
TEST(AppStartup, PrintsItsAddressServesTheCanonicalRootAndEndsOnInterrupt) {
  TempDir roots;
  fs::create_directories(roots / "real" / "inner");
  fs::create_directory_symlink(roots / "real", roots / "link");
  AppProcess app({(roots / "link" / "inner").string(), "--no-open"});
  ASSERT_TRUE(app.started()) << app.err();
  const std::string canonical = fs::canonical(roots / "real" / "inner").string();
  // stderr must hold exactly the address line and the root line, with nothing else before
  // shutdown.
  EXPECT_EQ(app.err(), "Zorvane app: http://localhost:" + std::to_string(app.port()) + "\nRoot: " + canonical + "\n");

  // A query string on the status route is ignored.
  HttpAnswer status = http_call("127.0.0.1", app.port(), {.target = "/api/status?ignored=1"});
  EXPECT_EQ(status.result_int(), 200);
  EXPECT_EQ(status[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(status.body(), R"({"name":"zorvane","version":"0.1.3","root":)" + nlohmann::json(canonical).dump() + "}");

  // interrupt returns the exit status, which must be 0. With --no-open, no opened file appears in
  // the app's directory.
  EXPECT_EQ(app.interrupt(), 0);
  EXPECT_FALSE(fs::exists(app.dir() / "opened"));
}

TEST(AppStartup, OpensTheDisplayUrlUnlessToldNotTo) {
  AppProcess app({});
  ASSERT_TRUE(app.started()) << app.err();
  // Without --no-open the browser opener receives the display URL, which uses localhost rather
  // than 127.0.0.1.
  EXPECT_EQ(app.opened(), "http://localhost:" + std::to_string(app.port()) + "\n");
  EXPECT_EQ(app.interrupt(), 0);
}

// Listeners on `count` consecutive ports from the first base that has them all free.
std::vector<std::unique_ptr<tcp::acceptor>> hold_ports(asio::io_context& io, int count, std::uint16_t& base) {
  // Candidate bases go from 21000 upward in steps of 137, so the largest block of 100 still ends
  // below 65535. For count 3, base 21000 holds 21000 to 21002; if any of them fails, the next try
  // is 21137. On a failure the partial `held` is destroyed, releasing its ports. base is left at
  // the block that succeeded.
  for (base = 21000; base < 60000; base += 137) {
    std::vector<std::unique_ptr<tcp::acceptor>> held;
    for (int i = 0; i < count; ++i) {
      auto acceptor = std::make_unique<tcp::acceptor>(io);
      boost::system::error_code ec;
      acceptor->open(tcp::v4(), ec);
      if (!ec) acceptor->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), base + i), ec);
      if (!ec) acceptor->listen(16, ec);
      if (ec) break;
      held.push_back(std::move(acceptor));
    }
    if (static_cast<int>(held.size()) == count) return held;
  }
  // If no block is free, the test is marked failed and an empty vector is returned.
  ADD_FAILURE() << "no " << count << " free consecutive ports";
  return {};
}

TEST(AppStartup, MovesPastAHeldPortWithOneNotice) {
  asio::io_context io;
  std::uint16_t base = 0;
  // Ports base to base+2 stay held until `held` goes out of scope at the end of the test.
  auto held = hold_ports(io, 3, base);
  AppProcess app({"--no-open", "--port", std::to_string(base)});
  ASSERT_TRUE(app.started()) << app.err();
  const std::string notice =
      "Port " + std::to_string(base) + " is in use, trying " + std::to_string(base + 1) + " instead.\n";
  // Only the first held port gets a notice, although three are held. The next check finds no
  // second "is in use" after it.
  EXPECT_TRUE(app.err().starts_with(notice)) << app.err();
  EXPECT_EQ(app.err().find("is in use", notice.size()), std::string::npos) << app.err();
  EXPECT_GE(app.port(), base + 3);
  EXPECT_EQ(app.interrupt(), 0);
}

TEST(AppStartup, FailsWhenAHundredPortsAreHeld) {
  asio::io_context io;
  std::uint16_t base = 0;
  // Holding 100 consecutive ports exhausts the app's search range.
  auto held = hold_ports(io, 100, base);
  AppProcess app({"--no-open", "--port", std::to_string(base)});
  EXPECT_EQ(app.wait_exit(), 1);
  // The reported range is inclusive. For base 21000 the message reads 21000..=21099.
  EXPECT_TRUE(app.err().ends_with("Error: no available app port found in range " + std::to_string(base) +
                                  "..=" + std::to_string(base + 99) + "\n"))
      << app.err();
}

TEST(AppStartup, RefusesARootThatDoesNotExist) {
  TempDir dir;
  const std::string missing = (dir / "missing").string();
  AppProcess app({missing, "--no-open"});
  EXPECT_EQ(app.wait_exit(), 1);
  // A missing root makes the app exit with 1, and the message carries the operating system's error
  // text.
  EXPECT_EQ(app.err(), "Error: app root '" + missing + "' is not accessible: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace zorvane::test
