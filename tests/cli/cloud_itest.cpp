// `login`, `logout`, `connect` and `disconnect` as a user runs them: the real binary against a
// stand-in hosted service (plain HTTP on loopback, with its WebSocket route) and a stand-in
// identity provider reached over TLS through the test seam, trusting the test CA through
// SSL_CERT_FILE; a stub xdg-open records the URL it was given.

#include "test_support/control_stand_in.hpp"
#include "user_world.hpp"
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ControlStandIn;
using Answer = ControlStandIn::HttpAnswer;

// The default device-authorization answer. Login's printed line and the opener's log are both
// compared against its verification_uri_complete and user_code, so changing either string changes
// those expectations.
constexpr const char* kDevice =
    R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":"https://idp.example/activate",)"
    R"("verification_uri_complete":"https://idp.example/activate?user_code=ABCD-EFGH","expires_in":600,"interval":1})";
// The default token answer. Its access token must be the bearer of the enrollment request and must
// never appear in standard error, and its email appears in the "Signed in as" line.
constexpr const char* kTokens =
    R"({"access_token":"user-access","refresh_token":"user-refresh","user":{"id":"u1","email":"a@example.com"}})";
// The installation token the default enrollment answer hands out. It has 29 characters, above the
// 24-character minimum the short-token case trips, and tests require it in control.json and the
// link's bearer but never in the daemon log or status output.
constexpr const char* kInstallationToken = "installation-token-0123456789";

// lstat reports a symlink's own mode rather than its target's. Masking with 07777 drops the
// file-type bits and keeps the permission, setuid, setgid and sticky bits, so the result compares
// directly with 0600 or 0700.
mode_t file_mode(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// What the two stand-ins answer; each test changes what it needs before running a command.
struct Script {
  // The client id returned here is sent back in both identity-provider requests as
  // client_id=client_1.
  Answer config{200, R"({"workos_client_id":"client_1"})"};
  Answer device{200, kDevice};
  Answer tokens{200, kTokens};
  // The instance id holds a slash and a question mark so tests can see it percent-encoded as one
  // path segment (desk%2F1%3F) in link and removal URLs. control.json and the hello message keep
  // it raw.
  Answer enroll{200, std::string(R"({"instance_id":"desk/1?","access_token":")") + kInstallationToken +
                         R"(","token_type":"Bearer"})"};
  // The answer to every DELETE. A 204 with an empty body is what disconnect treats as success
  // here.
  Answer removal{204, ""};
};

// Each test gets its own UserWorld, a plain-HTTP service and a TLS identity provider. Commands
// succeed by default because the constructor installs a default-built Script.
class Cloud : public testing::Test {
 protected:
  Cloud() {
    // The stubs directory comes first on the PATH that env() builds, so the command finds this
    // xdg-open before any system one.
    fs::create_directories(stubs());
    const fs::path opener = stubs() / "xdg-open";
    // The stub appends each argument on its own line, so one opened URL leaves the log holding
    // exactly that URL and a newline. The log file exists only once the opener has run.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_log().string() << "'\n";
    // Without the execute bit the stub could not be run as the opener.
    fs::permissions(opener, fs::perms::owner_all);
    // The lambdas are installed only after every member is constructed, so both servers answer
    // from the first command on.
    apply();
  }
  // connect and daemon ensure leave a daemon running; stopping it here keeps it from outliving the
  // test's world.
  ~Cloud() override { world_.stop_daemon(); }

  // Installs `script_` as the stand-ins' routes.
  void apply() {
    // The script is copied into the route lambdas. A later edit to script_ takes effect only after
    // apply() runs again, which is why every test that edits it calls apply() next.
    const Script script = script_;
    // Unmatched requests get a default-constructed Answer. Every DELETE gets the removal answer
    // whatever its target, so tests check the target from the recorded calls instead.
    service_.set_routes([script](const ControlStandIn::HttpCall& call) -> Answer {
      if (call.method == "GET" && call.target == "/v1/auth/config") return script.config;
      if (call.method == "POST" && call.target == "/v1/instances") return script.enroll;
      if (call.method == "DELETE") return script.removal;
      return {};
    });
    // These routes match on target alone and ignore the method.
    identity_.set_routes([script](const ControlStandIn::HttpCall& call) -> Answer {
      if (call.target == "/user_management/authorize/device") return script.device;
      if (call.target == "/user_management/authenticate") return script.tokens;
      return {};
    });
  }

  fs::path stubs() const { return world_.root() / "stubs"; }
  fs::path opened_log() const { return world_.root() / "opened.txt"; }
  // The user session sits under state_root, while control.json sits under state_dir; tests check
  // the mode of both files and of state_root itself.
  fs::path auth_file() const { return world_.state_root() / "auth.json"; }
  fs::path control_file() const { return world_.state_dir() / "control.json"; }

  // SSL_CERT_FILE trusts the identity provider's CA, and ZORVANE_TEST_IDENTITY_ORIGIN sends
  // identity requests to it. PATH falls back to /usr/bin:/bin when the test's own PATH is unset.
  test::Env env() const {
    const char* path = std::getenv("PATH");
    return {
        {"SSL_CERT_FILE", identity_.ca_file().string()},
        {"ZORVANE_TEST_IDENTITY_ORIGIN", identity_.url()},
        {"ZORVANE_CONTROL_URL", service_.url()},
        {"PATH", stubs().string() + ":" + (world_.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  test::Outcome run(const std::vector<std::string>& args) const { return world_.run(args, env()); }

  // Counts calls to both servers together, so a difference of zero proves a command made no
  // request at all.
  std::size_t requests() const { return service_.http_calls().size() + identity_.http_calls().size(); }

  // A nonzero exit is recorded as a failure, but parsing is still attempted on whatever was
  // printed.
  nlohmann::json status() const {
    const test::Outcome shown = run({"status", "--json"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return nlohmann::json::parse(shown.out);
  }

  test::UserWorld world_;
  ControlStandIn service_;
  // Built with true, it serves over TLS with its own CA file, as the https URL of secure{true}
  // below shows.
  ControlStandIn identity_{true};
  Script script_;
};

TEST_F(Cloud, LoginShowsTheCodeStoresTheSessionAndLogoutForgetsIt) {
  // An upper-case scheme and a trailing slash. The stored origin must equal service_.url(), so
  // login has to normalize both.
  const std::string origin = "HTTP://127.0.0.1:" + std::to_string(service_.port()) + "/";
  const test::Outcome login = run({"login", "--origin", origin});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out,
            "Open https://idp.example/activate?user_code=ABCD-EFGH and confirm code ABCD-EFGH\n"
            "\rSigned in as a@example.com\n");

  // The session file is private to the owner, and so is the state root that holds it.
  EXPECT_EQ(file_mode(auth_file()), 0600u);
  EXPECT_EQ(file_mode(world_.state_root()), 0700u);
  // ordered_json keeps the keys in file order, so the list below checks the order the command
  // writes, not just the set of keys.
  const nlohmann::ordered_json session = nlohmann::ordered_json::parse(test::read_file(auth_file()));
  std::vector<std::string> keys;
  for (const auto& item : session.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"origin", "client_id", "access_token", "refresh_token", "user_id",
                                            "user_email", "user_name", "user_picture_url", "organization_id"}));
  EXPECT_EQ(session["origin"], service_.url());
  EXPECT_EQ(session["client_id"], "client_1");
  EXPECT_EQ(session["access_token"], "user-access");

  const auto calls = identity_.http_calls();
  // Two calls: the device authorization, then one token poll, which succeeds at once.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, "client_id=client_1");
  // The grant type is form-encoded, with colons written as %3A.
  EXPECT_EQ(calls[1].body,
            "client_id=client_1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev-1");
  // Polls rather than checking once, so the test does not depend on the opener finishing before
  // login returns.
  EXPECT_TRUE(test::eventually([&] {
    return fs::exists(opened_log()) &&
           test::read_file(opened_log()) == "https://idp.example/activate?user_code=ABCD-EFGH\n";
  }));

  const test::Outcome out = run({"logout"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "Signed out\n");
  EXPECT_FALSE(fs::exists(auth_file()));
  // A second logout still succeeds in printing a message, though its exit status is not checked.
  EXPECT_EQ(run({"logout"}).out, "Not signed in\n");
}

// A verification address that is not http(s) is shown to the person, never handed to the opener.
TEST_F(Cloud, OnlyAnHttpAddressIsOpened) {
  nlohmann::json device = nlohmann::json::parse(kDevice);
  // A non-http verification address; the opener must not receive it.
  device["verification_uri_complete"] = "file:///etc/passwd";
  script_.device = {200, device.dump()};
  apply();
  const test::Outcome login = run({"login"});
  ASSERT_EQ(login.status, 0) << login.err;
  // Only the first output line is compared, so whatever follows it does not matter here.
  EXPECT_EQ(login.out.substr(0, login.out.find('\n')), "Open file:///etc/passwd and confirm code ABCD-EFGH");
  // The stub creates its log only when run, so a missing log proves it was never called.
  EXPECT_FALSE(fs::exists(opened_log()));
}

TEST_F(Cloud, ConnectEnrollsTheDaemonLinksAndDisconnectWithdraws) {
  // The label has surrounding blanks: the enrollment body carries it raw, while control.json and
  // the output carry it trimmed.
  const test::Outcome connect = run({"connect", "--name", " laptop "});
  ASSERT_EQ(connect.status, 0) << connect.err;
  EXPECT_EQ(connect.out,
            "Open https://idp.example/activate?user_code=ABCD-EFGH and confirm code ABCD-EFGH\n"
            "\nConnected laptop (desk/1?)\n");
  // The user's session is used for the enrollment only, never stored.
  EXPECT_FALSE(fs::exists(auth_file()));
  // Index 1 because the service's first call is the GET of the sign-in configuration.
  const auto enroll = service_.http_calls().at(1);
  EXPECT_EQ(enroll.method + " " + enroll.target, "POST /v1/instances");
  EXPECT_EQ(enroll.authorization, "Bearer user-access");
  EXPECT_EQ(nlohmann::json::parse(enroll.body), nlohmann::json::parse(R"({"label":" laptop "})"));

  EXPECT_EQ(file_mode(control_file()), 0600u);
  // The stored url is the service URL with a trailing slash added.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(control_file())), nlohmann::json({{"url", service_.url() + "/"},
                                                                                    {"token", kInstallationToken},
                                                                                    {"connection_id", "desk/1?"},
                                                                                    {"label", "laptop"}}));
  // connect leaves a running daemon, whose link the rest of the test watches.
  ASSERT_TRUE(world_.daemon_pid());

  // The daemon's link: the id is one encoded path segment, the bearer is the installation's.
  ASSERT_TRUE(test::eventually([&] { return status()["connection"]["status"]["state"] == "connected"; }, 10s));
  // Upgrades are the WebSocket handshakes the service received; the first one belongs to this
  // link.
  ASSERT_FALSE(service_.upgrades().empty());
  EXPECT_EQ(service_.upgrades()[0].target, "/v1/instances/desk%2F1%3F/connect");
  EXPECT_EQ(service_.upgrades()[0].authorization, std::string("Bearer ") + kInstallationToken);
  // The first two texts on the link must be a hello and then a snapshot.
  ASSERT_TRUE(test::eventually([&] { return service_.received().size() >= 2; }));
  const nlohmann::json hello = nlohmann::json::parse(service_.received()[0].text);
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["payload"]["protocol_version"], 2);
  EXPECT_EQ(hello["payload"]["label"], "laptop");
  EXPECT_EQ(hello["payload"]["connection_id"], "desk/1?");
  EXPECT_EQ(hello["payload"]["daemon_version"], "0.1.3");
  // The hello identifies the daemon by the same id that status reports under service.
  EXPECT_EQ(hello["payload"]["daemon_id"], status()["service"]["id"]);
  EXPECT_EQ(nlohmann::json::parse(service_.received()[1].text)["type"], "snapshot");

  // Remembering the call count lets the next call be picked out as disconnect's removal request.
  const std::size_t before = service_.http_calls().size();
  const test::Outcome disconnect = run({"disconnect"});
  ASSERT_EQ(disconnect.status, 0) << disconnect.err;
  EXPECT_EQ(disconnect.out, "Disconnected\n");
  EXPECT_FALSE(fs::exists(control_file()));
  const auto removal = service_.http_calls().at(before);
  EXPECT_EQ(removal.method + " " + removal.target, "DELETE /v1/instances/desk%2F1%3F");
  EXPECT_EQ(removal.authorization, std::string("Bearer ") + kInstallationToken);

  const test::Outcome again = run({"disconnect"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "This installation is not connected\n");
  // A disconnect with nothing to withdraw makes no request.
  EXPECT_EQ(service_.http_calls().size(), before + 1);
}

// The texts the stand-in received on its newest connection, decoded.
std::vector<nlohmann::json> newest_messages(const ControlStandIn& service) {
  std::vector<nlohmann::json> out;
  for (const auto& received : service.received()) {
    if (received.connection == service.connections()) out.push_back(nlohmann::json::parse(received.text));
  }
  return out;
}

TEST_F(Cloud, TheDaemonsLinkAnswersTheServiceFollowsControlJsonAndReportsAClose) {
  ASSERT_EQ(run({"connect", "--name", "desk"}).status, 0);
  auto state = [&] { return status()["connection"]["status"]; };
  ASSERT_TRUE(test::eventually([&] { return state()["state"] == "connected"; }, 10s));

  service_.send(R"({"type":"ping"})");
  // A stop command for an unknown runtime, which must be answered with a failure rather than
  // dropped.
  service_.send(
      R"({"type":"command","payload":{"command_id":"c1","action":{"action":"stop_runtime","runtime_id":"missing"}}})");
  // Waits until the first command result is followed by a snapshot, meaning the daemon has
  // answered and then reported its state.
  ASSERT_TRUE(test::eventually([&] {
    const auto sent = newest_messages(service_);
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
      if (sent[i]["type"] == "command_result") return sent[i + 1]["type"] == "snapshot";
    }
    return false;
  }));
  bool answered = false;
  for (const auto& message : newest_messages(service_)) {
    if (message["type"] != "command_result") continue;
    EXPECT_EQ(message["payload"],
              nlohmann::json::parse(R"({"command_id":"c1","ok":false,"message":"runtime was not found"})"));
    answered = true;
  }
  EXPECT_TRUE(answered);
  std::size_t pongs = 0;
  // Each pong adds 1 through the bool's conversion, so exactly one ping must give exactly one
  // pong.
  for (const auto& message : newest_messages(service_)) pongs += message["type"] == "pong";
  EXPECT_EQ(pongs, 1u);

  // A new label in control.json: a new connection says hello with it. Written whole, as the
  // commands write it: a reread of a half-written file would wait out the invalid-file delay.
  nlohmann::json control = nlohmann::json::parse(test::read_file(control_file()));
  control["label"] = "desk-2";
  // The file is written whole, so the daemon never rereads a half-written file.
  util::write_file_atomic(control_file(), control.dump());
  ASSERT_TRUE(test::eventually([&] {
    const auto sent = newest_messages(service_);
    // On a new link the first text is the hello, so sent[0] carries the label the daemon reread.
    return service_.connections() >= 2 && !sent.empty() && sent[0]["payload"]["label"] == "desk-2";
  }));

  // The service closes: the daemon's log says so, and while the service then holds its welcome
  // the link reports connecting, with no error. (The retrying state in between lasts one 2 s
  // back-off, too short to catch with commands on a loaded machine; the in-process link tests
  // check it.)
  service_.set_greeting(ControlStandIn::Greeting::Nothing);
  // Records the count before the close, so a higher count later shows that a reconnection
  // happened.
  const int closed = service_.connections();
  service_.close();
  // Formats the state with last_error, or null when absent. "connecting: null" therefore means
  // connecting with no error recorded.
  auto shown = [&] {
    const auto now = state();
    return now["state"].get<std::string>() + ": " + now.value("last_error", nlohmann::json()).dump();
  };
  EXPECT_TRUE(test::eventually(
      [&] {
        return test::read_file(world_.state_dir() / "daemon.log")
                   .find("control connection failed: control closed the connection") != std::string::npos;
      },
      30s));
  // The reconnection must happen, and its state must show connecting with no error while the
  // service withholds its greeting.
  EXPECT_TRUE(test::eventually([&] { return service_.connections() > closed && shown() == "connecting: null"; }, 60s));
  const std::string log = test::read_file(world_.state_dir() / "daemon.log");
  EXPECT_NE(log.find("control closed the connection"), std::string::npos) << log;
  // The installation token must never reach the log or the status output.
  EXPECT_EQ(log.find(kInstallationToken), std::string::npos) << log;
  EXPECT_EQ(status().dump().find(kInstallationToken), std::string::npos);
}

// The command result for `command_id` and whether a snapshot followed it on the newest link.
std::optional<std::pair<nlohmann::json, nlohmann::json>> result_and_next_snapshot(const ControlStandIn& service,
                                                                                  const std::string& command_id) {
  // Returns the first matching result with the first snapshot after it. If a match has no later
  // snapshot, it keeps scanning, and it gives nullopt when nothing qualifies yet.
  const auto sent = newest_messages(service);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i]["type"] != "command_result" || sent[i]["payload"]["command_id"] != command_id) continue;
    for (std::size_t j = i + 1; j < sent.size(); ++j) {
      if (sent[j]["type"] == "snapshot") return std::make_pair(sent[i]["payload"], sent[j]["payload"]);
    }
  }
  return std::nullopt;
}

TEST_F(Cloud, TheLinkStopsALiveTerminalAndEndsWithControlJson) {
  // Without control.json the status has no connection and the daemon's link is not configured.
  ASSERT_EQ(run({"daemon", "ensure"}).status, 0);
  // With no control.json there is no connection entry; a missing key also reads as null through
  // operator[].
  EXPECT_EQ(status()["connection"], nullptr);
  auto daemon_link = [&] { return run({"daemon", "status"}).out; };
  EXPECT_NE(daemon_link().find("; cloud not configured)"), std::string::npos) << daemon_link();
  ASSERT_EQ(run({"connect", "--name", "desk"}).status, 0);
  ASSERT_TRUE(test::eventually([&] { return status()["connection"]["status"]["state"] == "connected"; }, 10s));

  const test::Outcome started = run({"terminal", "--detach", "--name", "work", "--", "sleep", "1000"});
  ASSERT_EQ(started.status, 0) << started.err;
  const auto listed = nlohmann::json::parse(run({"list", "--json"}).out);
  ASSERT_EQ(listed.size(), 1u);
  const std::string id = listed[0]["runtime_id"];
  // Waits until a snapshot lists the terminal, so the stop command reaches a link that already
  // knows the runtime.
  ASSERT_TRUE(test::eventually([&] {
    const auto sent = newest_messages(service_);
    return !sent.empty() && sent.back()["type"] == "snapshot" && sent.back()["payload"]["runtimes"].size() == 1;
  }));

  service_.send(
      R"({"type":"command","payload":{"command_id":"stop-1","action":{"action":"stop_runtime","runtime_id":")" + id +
      R"("}}})");
  std::optional<std::pair<nlohmann::json, nlohmann::json>> answer;
  // Assigning inside the predicate keeps the last found answer for the checks below.
  ASSERT_TRUE(test::eventually([&] { return (answer = result_and_next_snapshot(service_, "stop-1")).has_value(); }));
  EXPECT_EQ(answer->first["ok"], true) << answer->first;
  // The snapshot after the result must already list no runtimes.
  EXPECT_EQ(answer->second["runtimes"], nlohmann::json::array());
  EXPECT_EQ(run({"list", "--json"}).out, "[]\n");

  // Deleting control.json alone must make the daemon drop its link.
  fs::remove(control_file());
  EXPECT_TRUE(test::eventually([&] { return daemon_link().find("; cloud not configured)") != std::string::npos; }, 10s))
      << daemon_link();
}

// The hosted service behind TLS: the link trusts the CA it is given, and only that.
TEST_F(Cloud, TheLinkSpeaksWssWithTheTrustedCaOnly) {
  ControlStandIn secure{true};
  const std::string https = secure.url();
  ASSERT_EQ(https.rfind("https://", 0), 0u) << https;
  // No command has run yet, so the state directory must be created before writing control.json.
  fs::create_directories(control_file().parent_path());
  test::write_file(
      control_file(),
      nlohmann::json(
          {{"url", https + "/"}, {"token", kInstallationToken}, {"connection_id", "desk"}, {"label", "desk"}})
          .dump());
  // Owner read and write only, the mode connect gives the file.
  fs::permissions(control_file(), fs::perms::owner_read | fs::perms::owner_write);
  test::Env trusted = env();
  // The daemon is pointed at this service's CA instead of the identity provider's.
  for (auto& [name, value] : trusted) {
    if (name == "SSL_CERT_FILE") value = secure.ca_file().string();
  }
  ASSERT_EQ(world_.run({"daemon", "ensure"}, trusted).status, 0);
  EXPECT_TRUE(test::eventually([&] { return status()["connection"]["status"]["state"] == "connected"; }, 10s));
  ASSERT_FALSE(secure.upgrades().empty());
  // This connection id has nothing to encode, so it appears as is.
  EXPECT_EQ(secure.upgrades()[0].target, "/v1/instances/desk/connect");
  // Stopping the daemon makes the next ensure start a new one with the new environment.
  world_.stop_daemon();

  // A daemon that trusts only the system's CAs refuses the test CA's certificate.
  test::Env untrusted;
  // With SSL_CERT_FILE dropped, only the system's CAs are trusted.
  for (const auto& pair : env()) {
    if (pair.first != "SSL_CERT_FILE") untrusted.push_back(pair);
  }
  ASSERT_EQ(world_.run({"daemon", "ensure"}, untrusted).status, 0);
  nlohmann::json link;
  EXPECT_TRUE(test::eventually(
      [&] {
        link = nlohmann::json::parse(world_.run({"status", "--json"}, untrusted).out)["connection"]["status"];
        return link["state"] == "retrying";
      },
      10s));
  // The error text must start with the connection-failure prefix.
  EXPECT_EQ(link["last_error"].get<std::string>().rfind("could not connect: ", 0), 0u) << link;
}

TEST_F(Cloud, BadAnswersAndInputsFailWithTheirTextAndWriteNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Script&)> change;
    // Some expected texts are only the start of the line, so matching uses starts_with.
    std::string error;  // the whole first line of standard error, or its start when it ends in "…"
    // False for bad input, which must be rejected before any request or opener call.
    bool requests;      // whether any request may be made
  };
  const Case cases[] = {
      {"bad origin", {"login", "--origin", "not an origin"}, {}, "Error: invalid Zorvane origin: ", false},
      {"remote http",
       {"login", "--origin", "http://example.com"},
       {},
       "Error: Zorvane origin must use HTTPS (HTTP is allowed only for localhost)",
       false},
      {"blank name", {"connect", "--name", "  "}, {}, "Error: connection label cannot be empty", false},
      {"configuration 500",
       {"login"},
       [](Script& s) {
         s.config = {500, "down"};
       },
       "Error: failed to load sign-in configuration: 500 Internal Server Error",
       true},
      // Valid answers behind 5 MiB of blanks: over the cap, from the service and from the identity
      // provider, refused without being held whole.
      {"oversized configuration",
       {"login"},
       [](Script& s) {
         // 5 << 20 gives 5,242,880 blanks, over the 4 MiB (4,194,304-byte) cap before the JSON
         // even starts.
         s.config = {200, std::string(5 << 20, ' ') + R"({"workos_client_id":"client_1"})"};
       },
       "Error: failed to load sign-in configuration: answer body larger than 4 MiB",
       true},
      {"oversized device answer",
       {"login"},
       [](Script& s) {
         s.device = {200, std::string(5 << 20, ' ') + kDevice};
       },
       "Error: failed to start WorkOS sign-in: answer body larger than 4 MiB",
       true},
      {"blank client id",
       {"login"},
       [](Script& s) {
         s.config = {200, R"({"workos_client_id":"  "})"};
       },
       "Error: WorkOS client ID is required",
       true},
      {"denied",
       {"login"},
       [](Script& s) {
         s.tokens = {400, R"({"error":"access_denied"})"};
       },
       "Error: WorkOS sign-in was denied",
       true},
      {"expired",
       {"login"},
       [](Script& s) {
         s.tokens = {400, R"({"error":"expired_token"})"};
       },
       "Error: WorkOS sign-in expired",
       true},
      {"enrollment 403",
       {"connect", "--name", "desk"},
       [](Script& s) {
         s.enroll = {403, "no"};
       },
       "Error: failed to enroll installation: 403 Forbidden",
       true},
      {"no token type",
       {"connect", "--name", "desk"},
       [](Script& s) {
         // A valid answer except that token_type is missing.
         s.enroll = {200, std::string(R"({"instance_id":"i1","access_token":")") + kInstallationToken + "\"}"};
       },
       "Error: invalid enrollment response: ",
       true},
      {"short token",
       {"connect", "--name", "desk"},
       [](Script& s) {
         // A token of 5 characters, under the 24 required.
         s.enroll = {200, R"({"instance_id":"i1","access_token":"short","token_type":"Bearer"})"};
       },
       "Error: control token must contain at least 24 characters",
       true},
  };
  for (const Case& c : cases) {
    // Each case starts from the defaults, so changes from earlier cases do not carry over.
    script_ = Script{};
    if (c.change) c.change(script_);
    apply();
    const std::size_t before = requests();
    const test::Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_TRUE(outcome.err.starts_with(c.error)) << c.name << ": " << outcome.err;
    // The user's access token must never appear in standard error.
    EXPECT_EQ(outcome.err.find("user-access"), std::string::npos) << c.name;
    if (!c.requests) {
      EXPECT_EQ(requests(), before) << c.name;
      EXPECT_FALSE(fs::exists(opened_log())) << c.name;
    }
    // No case may leave a session or control.json behind, which also keeps later cases from
    // starting with one.
    EXPECT_FALSE(fs::exists(auth_file())) << c.name;
    EXPECT_FALSE(fs::exists(control_file())) << c.name;
  }
}

TEST_F(Cloud, AFailedLoginKeepsTheSessionAndARefusedDisconnectKeepsTheFile) {
  ASSERT_EQ(run({"login"}).status, 0);
  // Keeps the first session's exact text to prove that the failed login below does not touch it.
  const std::string session = test::read_file(auth_file());
  script_.tokens = {400, R"({"error":"access_denied"})"};
  apply();
  EXPECT_EQ(run({"login"}).status, 1);
  EXPECT_EQ(test::read_file(auth_file()), session);

  script_ = Script{};
  apply();
  ASSERT_EQ(run({"connect", "--name", "desk"}).status, 0);
  const std::string control = test::read_file(control_file());
  // The removal is refused, so disconnect must fail and leave control.json as it was.
  script_.removal = {404, "gone"};
  apply();
  const test::Outcome refused = run({"disconnect"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: failed to disconnect installation: 404 Not Found\n");
  EXPECT_EQ(test::read_file(control_file()), control);
}

}  // namespace
}  // namespace zorvane
