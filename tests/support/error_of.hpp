#pragma once

#include <exception>
#include <string>

namespace zorvane::test {

// The text of what the call throws, or "<no error>".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

}  // namespace zorvane::test
