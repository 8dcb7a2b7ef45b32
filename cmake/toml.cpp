// toml++'s compiled part, built once into the program in place of Debian's shared library (every
// other file includes it with TOML_HEADER_ONLY=0 and sees declarations only). Built as Debian
// builds the library, without its internal assertions: the parser asserts on some malformed input
// it then reports as an error, and a build with assertions (the fuzz build) would abort there.
#ifndef NDEBUG
#define NDEBUG
#endif
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
