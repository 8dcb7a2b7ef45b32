#pragma once

#include <string>

namespace zorvane::app {

// Starts the desktop's URL opener (xdg-open, else open) with the URL; does not wait for it, and
// a failure to start is ignored.
void open_browser(const std::string& url);

}  // namespace zorvane::app
