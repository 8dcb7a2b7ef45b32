/*
 * Prints the version for a lone --version or -V; anything else fails with status 1.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("zorvane %s\n", ZORVANE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Error: not available yet\n");
  return 1;
}
