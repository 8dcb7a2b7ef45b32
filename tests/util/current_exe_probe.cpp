// Started from a copy by the current_exe test: says it is running, waits for a line on standard
// input (meanwhile the test replaces or removes the file it was started from), then prints
// what current_exe() says.
#include "util/path.hpp"

#include <iostream>
#include <string>

int main() {
  std::cout << "ready" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  std::cout << zorvane::util::current_exe().native() << std::endl;
  return 0;
}
