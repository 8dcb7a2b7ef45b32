// toml++'s compiled part, built once into the program in place of Debian's shared library (every
// other file includes it with TOML_HEADER_ONLY=0 and sees declarations only).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
