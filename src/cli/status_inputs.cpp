#include "cli/status_inputs.hpp"

#include "daemon/persistence/state_file.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"

namespace zorvane::cli {

namespace {

// The session record as the sign-in writes it; the required members make a file valid.
struct SessionFile {
  std::string origin;
  std::string client_id;
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
  std::string user_email;
  std::optional<std::string> user_name;
  std::optional<std::string> user_picture_url;
  std::optional<std::string> organization_id;
  ZORVANE_RECORD(SessionFile, ZORVANE_FIELD(origin), ZORVANE_FIELD(client_id), ZORVANE_FIELD(access_token),
                 ZORVANE_FIELD(refresh_token), ZORVANE_FIELD(user_id), ZORVANE_FIELD(user_email),
                 ZORVANE_FIELD(user_name), ZORVANE_FIELD(user_picture_url), ZORVANE_FIELD(organization_id))
};

struct ControlFile {
  std::string url;
  std::string token;
  std::string connection_id;
  std::string label;
  ZORVANE_RECORD(ControlFile, ZORVANE_FIELD(url), ZORVANE_FIELD(token), ZORVANE_FIELD(connection_id),
                 ZORVANE_FIELD(label))
};

}  // namespace

std::optional<std::string> read_account(const std::filesystem::path& session_file) {
  try {
    std::optional<SessionFile> session = daemon::persistence::read_json<SessionFile>(session_file);
    if (!session) return std::nullopt;
    return std::move(session->user_email);
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to read account status: ") + error.what());
  }
}

std::optional<ControlLink> read_control_link(const daemon::paths::DaemonPaths& paths) {
  try {
    std::optional<ControlFile> file = daemon::persistence::read_json<ControlFile>(paths.state_dir() / "control.json");
    if (!file) return std::nullopt;
    return ControlLink{std::move(file->url), std::move(file->connection_id), std::move(file->label)};
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to read control configuration: ") + error.what());
  }
}

}  // namespace zorvane::cli
