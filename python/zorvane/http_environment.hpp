#pragma once

// HttpEnvironmentConnection: the handle Agent._connect_http_environment returns for one
// environment connection; only that method makes one.

#include "binding/classes.hpp"
#include "binding/convert.hpp"
#include "proxy/world_capability_proxy.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zorvane::python {

struct HttpEnvironmentConnection;

// Releases what the connection still holds (the agent control proxy's connection, its own
// capability proxy, the socat relays of its port) and empties it. Never fails.
void release_environment_connection(HttpEnvironmentConnection& connection) noexcept;

// Owns its connection until released: a dropped one is released too.
struct HttpEnvironmentConnection {
  std::optional<std::string> connection_id;
  // Made here for a sandboxed agent outside agent control.
  std::optional<proxy::WorldCapabilityProxy> capability_proxy;
  std::optional<std::uint16_t> proxy_port;

  HttpEnvironmentConnection() = default;
  HttpEnvironmentConnection(std::optional<std::string> id, std::optional<std::uint16_t> port)
      : connection_id(std::move(id)), proxy_port(port) {}
  explicit HttpEnvironmentConnection(proxy::WorldCapabilityProxy proxy)
      : capability_proxy(std::move(proxy)), proxy_port(capability_proxy->port()) {}
  HttpEnvironmentConnection(HttpEnvironmentConnection&& other) noexcept
      : connection_id(std::exchange(other.connection_id, std::nullopt)),
        capability_proxy(std::exchange(other.capability_proxy, std::nullopt)),
        proxy_port(std::exchange(other.proxy_port, std::nullopt)) {}
  HttpEnvironmentConnection& operator=(HttpEnvironmentConnection&&) = delete;
  ~HttpEnvironmentConnection() { release_environment_connection(*this); }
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
