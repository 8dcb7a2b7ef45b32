#pragma once

#include "daemon/terminal/pty.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::daemon::terminal {

// The interactive clients of a terminal. The terminal takes the size of the client that most
// recently typed or resized, so it follows the client in use and never shrinks to the smallest.
class InteractiveClients {
 public:
  // Registers a client with no size and recency 0; a registered one is left as it is.
  void attach(const std::string& client_id);
  void remove(std::string_view client_id);
  bool contains(std::string_view client_id) const;
  bool empty() const { return clients_.empty(); }

  // Marks the client as the most recently active one and gives its size, if it has one.
  // The client must be registered.
  std::optional<PtySize> touch(std::string_view client_id);
  // Sets a registered client's size.
  void set_size(std::string_view client_id, const PtySize& size);

  // The size of the most recently active client that has one.
  std::optional<PtySize> most_recent_size() const;

 private:
  struct Client {
    std::uint64_t recency = 0;
    std::optional<PtySize> size;
  };

  std::map<std::string, Client, std::less<>> clients_;
  std::uint64_t recency_ = 0;
};

}  // namespace zorvane::daemon::terminal
