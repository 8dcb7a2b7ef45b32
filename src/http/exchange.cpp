/*
 * Looks up route parameters by a linear scan and splits the request target at its first question
 * mark into path and query.
 */
#include "http/exchange.hpp"

namespace zorvane::http {

std::string_view Exchange::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    // With a repeated name, the first pair wins.
    if (key == name) return value;
  }
  return {};
}

std::string_view Exchange::path() const {
  std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?'));
}

std::string_view Exchange::query() const {
  std::string_view target(request.target().data(), request.target().size());
  std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

}  // namespace zorvane::http
