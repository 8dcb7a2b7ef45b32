#pragma once

// The one way the server and its extractors refuse a request they cannot read: a status and a
// plain-text message. Handlers never build these answers themselves.

#include "error/error.hpp"
#include "http/message.hpp"

#include <string>

namespace zorvane::http {

class Rejection : public error::Error {
 public:
  Rejection(Status status, const std::string& message) : error::Error(message), status_(status) {}
  Status status() const { return status_; }

 private:
  Status status_;
};

Response rejection_response(Status status, std::string message);
inline Response rejection_response(const Rejection& rejection) {
  return rejection_response(rejection.status(), rejection.what());
}

// The texts the server itself answers with.
inline constexpr std::string_view kHeaderTooLarge = "Request header fields too large";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBadRequest = "Bad request";
inline constexpr std::string_view kTooManyConnections = "Too many connections";
inline constexpr std::string_view kTooManyWebSockets = "Too many WebSockets open";
inline constexpr std::string_view kTooManyBodies = "Too many request bodies in progress";

}  // namespace zorvane::http
