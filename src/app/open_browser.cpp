#include "app/open_browser.hpp"

#include "util/process.hpp"

namespace zorvane::app {

void open_browser(const std::string& url) {
  for (const char* opener : {"xdg-open", "open"}) {
    try {
      util::Child child = util::Command(opener)
                              .arg(url)
                              .set_stdout(util::Stdio::null())
                              .set_stderr(util::Stdio::null())
                              .kill_on_drop(util::KillOnDrop::No)
                              .spawn();
      // The opener may become the browser itself, so it is neither waited for nor stopped.
      child.detach();
      return;
    } catch (const util::Error&) {
      // Not installed: try the next one.
    }
  }
}

}  // namespace zorvane::app
