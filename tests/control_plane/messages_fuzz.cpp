// Every message the hosted service sends and every record the daemon reads back from it: the control
// channel's messages, actions and outputs, command results and snapshots, and the HTTP API's
// connection list, enrollment and sign-in configuration. Each input is read as each of them; what is
// accepted is written again, and that text reads back as the same value and writes as the same text.
// A refusal is a DecodeError and nothing else.

#include "control_plane/action.hpp"
#include "control_plane/messages.hpp"
#include "control_plane/output.hpp"
#include "control_plane/service.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "test_support/fuzz_round_trip.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = zorvane::json;
namespace cp = zorvane::control_plane;

template <class T, class Decode>
void check_round_trip(std::string_view text, Decode decode) {
  zorvane::test::fuzz_round_trip<T, json::DecodeError>(text, decode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip<cp::ControlMessage>(text, cp::decode_control_message);
  check_round_trip<cp::ControlAction>(text, cp::decode_action);
  check_round_trip<cp::ControlOutput>(text, cp::decode_output);
  check_round_trip<cp::CommandResult>(text, cp::decode_command_result);
  check_round_trip<cp::DaemonSnapshot>(text, cp::decode_snapshot);
  check_round_trip<cp::DaemonMessage>(text, json::decode<cp::DaemonMessage>);
  check_round_trip<std::vector<cp::Connection>>(text, cp::decode_connections);
  check_round_trip<cp::InstanceEnrollment>(text, cp::decode_enrollment);
  check_round_trip<cp::AuthConfig>(text, cp::decode_auth_config);
  // What the service writes for the browser is the same list with every key filled in.
  try {
    const std::vector<cp::Connection> connections = cp::decode_connections(text);
    if (cp::decode_connections(cp::encode_connections(connections)) != connections) std::abort();
  } catch (const json::DecodeError&) {
  }
  return 0;
}
