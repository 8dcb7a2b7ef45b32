#pragma once

// A refused open, thrown by the steps that prepare it (on the blocking pool) and answered as
// {"error": message} with its status.

#include "error/error.hpp"
#include "http/message.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zorvane::app::previews {

class OpenRefused : public error::Error {
 public:
  OpenRefused(http::Status status, const std::string& message) : error::Error(message), status_(status) {}
  http::Status status() const { return status_; }

 private:
  http::Status status_;
};

// `root` joined with `relative`, made canonical; it must lie inside `root` (whole components).
// 400 "{what}: {os error}" when it cannot be made canonical, 403 `outside` when it leaves the root.
std::filesystem::path path_in_root(const std::filesystem::path& root, const std::string& relative,
                                   const std::string& what, const std::string& outside);

// free_port, or 500 with its text.
std::uint16_t port_or_refuse();

}  // namespace zorvane::app::previews
