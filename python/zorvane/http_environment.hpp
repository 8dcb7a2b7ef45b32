#pragma once

// HttpEnvironmentConnection: the handle Agent._connect_http_environment returns for one
// environment connection (scripting::EnvironmentConnection); only that method makes one. And the
// dict of a joined environment's access that it and World.connect return.

#include "binding/classes.hpp"
#include "binding/convert.hpp"
#include "scripting/agent_environment.hpp"

#include <array>
#include <cstdint>

namespace zorvane::python {

using HttpEnvironmentConnection = scripting::EnvironmentConnection;

// {"headers": {"X-Session": session}, "session", "agent_id", "base_url", "internal_base_url", "env"}.
PyObject* access_to_python(const scripting::EnvironmentAccess& access);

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
