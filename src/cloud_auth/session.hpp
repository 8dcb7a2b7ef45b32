#pragma once

// auth.json: the person signed in to the hosted service on this machine, shared by the command
// line, the daemon and the web application. Written only through write_session, replaced
// atomically, so readers see the old or the new file whole. Writers hold the session lock
// (session_lock.hpp) so that a refresh cannot put back a session that was replaced or removed.

#include "json/codec.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::cloud_auth {

struct HumanSession {
  std::string origin;
  std::string client_id;
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
  std::string user_email;
  std::optional<std::string> user_name;
  std::optional<std::string> user_picture_url;
  std::optional<std::string> organization_id;
  bool operator==(const HumanSession&) const = default;
  ZORVANE_RECORD(HumanSession, ZORVANE_FIELD(origin), ZORVANE_FIELD(client_id), ZORVANE_FIELD(access_token),
                 ZORVANE_FIELD(refresh_token), ZORVANE_FIELD(user_id), ZORVANE_FIELD(user_email),
                 ZORVANE_FIELD(user_name).write_null(), ZORVANE_FIELD(user_picture_url).write_null(),
                 ZORVANE_FIELD(organization_id).write_null())
};

// Nothing when the file does not exist. Throws util::IoError (invalid data with the decoder's
// text for a file that is no session).
std::optional<HumanSession> read_session(const std::filesystem::path& path);

// Pretty JSON, all nine keys, a line feed; the folder ends 0700 and the file 0600. Throws
// util::IoError ("session path has no parent" for a path without a folder).
void write_session(const std::filesystem::path& path, const HumanSession& session);

// True when a file was removed, false when there was none. Throws util::IoError.
bool delete_session(const std::filesystem::path& path);

}  // namespace zorvane::cloud_auth
