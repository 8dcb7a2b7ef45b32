#pragma once

// A compile-time table from request kinds to what serves them, for every server of the protocol
// (the daemon's, and a proxy's over the same kinds). A server names the access classes it serves;
// each kind of those classes must have exactly one row and every other kind none, or the build
// fails, so a new kind cannot be left unserved or served by mistake.
//
//   constexpr auto kTable = std::make_tuple(row<method::Status>(&serve_status), ...);
//   constexpr bool serves(RequestAccess access) { return access == RequestAccess::AnyConnection; }
//   visit_request<kTable, serves>(std::move(body), on_row, on_refused);

#include "daemon_api/protocol/envelope.hpp"
#include "daemon_api/protocol/request_access.hpp"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvane::daemon_api::protocol {

// One kind and what serves it.
template <RequestKind R, class Serve>
struct Row {
  using Request = R;
  Serve serve;
};

template <RequestKind R, class Serve>
constexpr Row<R, Serve> row(Serve serve) {
  return Row<R, Serve>{serve};
}

namespace detail {

template <class R, class Table>
inline constexpr std::size_t kRowsFor = 0;
template <class R, class... Rows>
inline constexpr std::size_t kRowsFor<R, std::tuple<Rows...>> =
    (std::size_t{0} + ... + std::size_t{std::is_same_v<R, typename Rows::Request>});

template <class R, class Table, std::size_t I = 0>
constexpr std::size_t row_index() {
  using Candidate = typename std::tuple_element_t<I, Table>::Request;
  if constexpr (std::is_same_v<R, Candidate>) {
    return I;
  } else {
    return row_index<R, Table, I + 1>();
  }
}

}  // namespace detail

// Hands the body's request to `on_row(serve, request)` when `kServes(R::kAccess)` holds, with the
// serve of R's row, and to `on_refused(request)` otherwise. Both must return the same type.
template <const auto& kTable, auto kServes, class OnRow, class OnRefused>
auto visit_request(RequestBody body, OnRow&& on_row, OnRefused&& on_refused) {
  using Table = std::remove_cvref_t<decltype(kTable)>;
  return std::visit(
      [&](auto& request) {
        using R = std::remove_cvref_t<decltype(request)>;
        constexpr std::size_t rows = detail::kRowsFor<R, Table>;
        if constexpr (kServes(R::kAccess)) {
          static_assert(rows == 1, "a kind the server serves has exactly one row");
          return on_row(std::get<detail::row_index<R, Table>()>(kTable).serve, std::move(request));
        } else {
          static_assert(rows == 0, "a kind the server refuses has no row");
          return on_refused(std::move(request));
        }
      },
      static_cast<RequestBody::variant&>(body));
}

}  // namespace zorvane::daemon_api::protocol
