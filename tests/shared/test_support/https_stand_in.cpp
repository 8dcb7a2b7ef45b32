#include "test_support/https_stand_in.hpp"

#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zorvane::test {

namespace fs = std::filesystem;

namespace {

// A failing openssl run marks the test failed but does not throw, so the later steps still run and
// fail in turn.
void openssl(const std::vector<std::string>& args) {
  util::Command command("openssl");
  command.args(args);
  const util::Output out = command.output();
  if (!out.status.success()) ADD_FAILURE() << "openssl failed: " << out.stderr_data;
}

}  // namespace

TestCertificates make_test_certificates(const fs::path& dir, const std::vector<std::string>& hosts) {
  fs::create_directories(dir);
  const TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const fs::path ca_key = dir / "ca.key";
  const fs::path request = dir / "server.csr";
  const fs::path extensions = dir / "server.ext";
  // A self-signed CA with an unencrypted P-256 key, valid for two days.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ca_key.string(), "-out", out.ca_file.string(), "-days", "2", "-subj", "/CN=zorvane test CA"});
  // hosts.front() is read, so hosts must not be empty.
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           out.key_file.string(), "-out", request.string(), "-subj", "/CN=" + hosts.front()});
  std::string names;
  // For example, {"a", "b"} gives "DNS:a,DNS:b".
  for (const std::string& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
  write_file(extensions, "subjectAltName=" + names + "\n");
  // The subjectAltName list comes from the extension file, since openssl x509 -req copies no
  // extensions from the request.
  openssl({"x509", "-req", "-in", request.string(), "-CA", out.ca_file.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-out", out.cert_file.string(), "-days", "2", "-extfile", extensions.string()});
  return out;
}

HttpsStandIn::HttpsStandIn(const std::vector<std::string>& hosts)
    : certificates_(make_test_certificates(dir_ / "tls", hosts)) {
  fs::create_directories(root());
  const fs::path port_file = dir_ / "port";
  util::Command command("python3");
  command.arg(std::string(zorvane::test::source_dir()) + "/tests/net/data/https_stand_in.py")
      .arg(certificates_.cert_file.string())
      .arg(certificates_.key_file.string())
      .arg(root().string())
      .arg(port_file.string())
      .arg((dir_ / "requests.log").string())
      .set_stdin(util::Stdio::null())
      .kill_on_drop(util::KillOnDrop::Process);
  // Kill-on-drop means that resetting server_ ends the script's process.
  server_.emplace(command.spawn());
  // The script writes the port file once it listens. If that does not happen within 10 s the test
  // fails and port_ stays 0.
  if (!eventually([&] { return fs::exists(port_file); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the HTTPS stand-in did not start";
    return;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
}

HttpsStandIn::~HttpsStandIn() { stop(); }

// Safe to call twice, since resetting an empty optional does nothing, and the destructor calls it
// again.
void HttpsStandIn::stop() { server_.reset(); }

std::vector<std::string> HttpsStandIn::requests() const {
  std::vector<std::string> out;
  // The log is read again on each call; before the first request, when no file exists, the result
  // is empty.
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace zorvane::test
