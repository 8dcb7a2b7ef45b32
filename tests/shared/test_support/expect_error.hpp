#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

namespace zorvane::test {

// The message of the E that the call throws, for comparing with the exact text a user sees.
// When the call throws nothing the current test fails and the result is "<no error>"; an
// exception of another type passes through, and the test fails with its text. E may be any
// type: one without what() gives its type name.
template <class E = std::exception, class F>
std::string expect_error(F&& call) {
  try {
    call();
  } catch (const E& error) {
    if constexpr (requires { std::string(error.what()); }) {
      return error.what();
    } else {
      return typeid(E).name();
    }
  }
  ADD_FAILURE() << "expected an error of type " << typeid(E).name() << ", but nothing was thrown";
  return "<no error>";
}

}  // namespace zorvane::test
