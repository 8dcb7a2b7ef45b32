#pragma once

// A loopback HTTPS server standing in for a remote service (tests/net/data/https_stand_in.py),
// with a certificate for the given host names from a test CA made with openssl for this
// server alone. Files under root() are served by path; see the script for the side files that
// make an answer redirect, crawl or carry another status.

#include "test_support/temp_dir.hpp"
#include "util/process.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::test {

// A CA and a server certificate signed by it, written below `dir` (ca.pem, server.pem,
// server.key).
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

class HttpsStandIn {
 public:
  explicit HttpsStandIn(const std::vector<std::string>& hosts);
  ~HttpsStandIn();

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& ca_file() const { return certificates_.ca_file; }
  std::filesystem::path root() const { return dir_ / "root"; }
  // "METHOD PATH HOST" per request received so far.
  std::vector<std::string> requests() const;
  void stop();

 private:
  TempDir dir_;
  TestCertificates certificates_;
  std::optional<util::Child> server_;
  std::uint16_t port_ = 0;
};

}  // namespace zorvane::test
