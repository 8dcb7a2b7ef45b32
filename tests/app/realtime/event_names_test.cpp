// The app's event names as the server sends them and as the page's code lists them
// (ui/app/src/live/events.ts): one set, so no subscriber waits for a name nobody sends.

#include "app/bus/app_event.hpp"
#include "test_support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zorvane::app::event_names {
namespace {

// The quoted names of `kChangeEvents = [...]` in the page's list.
std::set<std::string> page_names() {
  std::ifstream in(test::source_dir() / "ui/app/src/live/events.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const std::size_t start = source.find("kChangeEvents = [");
  if (start == std::string::npos) return {};
  const std::string list = source.substr(start, source.find(']', start) - start);
  std::set<std::string> names;
  for (std::size_t open = list.find('"'); open != std::string::npos; open = list.find('"', open + 1)) {
    const std::size_t close = list.find('"', open + 1);
    names.insert(list.substr(open + 1, close - open - 1));
    open = close;
  }
  return names;
}

TEST(EventNames, ThePageListsExactlyTheNamesTheServerSends) {
  std::set<std::string> server;
  for (std::string_view name : json_enum_names(AppEvent{})) server.emplace(name);
  EXPECT_EQ(server.size(), 4U);
  EXPECT_EQ(page_names(), server);
}

}  // namespace
}  // namespace zorvane::app::event_names
