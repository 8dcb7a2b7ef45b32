#pragma once

// HttpEnvironmentConnection: the handle Agent._connect_http_environment returns for one
// environment connection; only that method makes one.

#include "binding/classes.hpp"
#include "binding/convert.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zorvane::python {

struct HttpEnvironmentConnection {
  std::optional<std::string> connection_id;
  std::optional<std::uint16_t> proxy_port;
};

PyObject* http_environment_stop(HttpEnvironmentConnection& connection, const binding::Args& args);

struct HttpEnvironmentConnectionClass {
  using Value = HttpEnvironmentConnection;
  static constexpr const char* kName = "HttpEnvironmentConnection";
  static constexpr const char* kConstructor = nullptr;
  static constexpr std::array kMethods{
      binding::Method<Value>{"stop", "($self)", binding::Borrow::exclusive, &http_environment_stop},
  };
  static constexpr std::array kGetters{
      binding::Getter<Value>{"proxy_port",
                             [](const Value& c) {
                               return c.proxy_port ? binding::to_python(std::uint64_t{*c.proxy_port}) : binding::none();
                             }},
  };
};

}  // namespace zorvane::python
