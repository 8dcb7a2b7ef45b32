#pragma once

// `zorvane app`: the local web app server, from start-up to the interrupt that ends it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::app {

struct AppServerConfig {
  std::filesystem::path root;  // as entered
  std::string host;            // as entered
  std::uint16_t port = 4400;   // preferred; later ones are tried when it is in use
  bool open = true;            // open the browser once serving
  // The hosted control service's origin when ZORVANE_CONTROL_URL is not set (a build setting the
  // command line holds).
  std::string default_control_origin;
};

// Builds the app's runtime and runs serve_async on it. Returns only on failure, with the message
// ("failed to start async runtime: {}" or one of serve_async's); an interrupt ends the process
// with status 0.
std::optional<std::string> serve(const AppServerConfig& config);

}  // namespace zorvane::app
