#pragma once

// Declaring records, enumerations and tagged unions once, for the generic codec (codec.hpp).
//
//   struct RuntimeAgent {
//     std::string provider;
//     std::optional<std::string> session_id;
//     bool operator==(const RuntimeAgent&) const = default;
//     ZORVANE_RECORD(RuntimeAgent, ZORVANE_FIELD(provider), ZORVANE_FIELD(session_id))
//   };
//
// Members are written in the order listed. A std::optional member is left out when absent and
// reads null as absent; every other member is required unless marked:
//   ZORVANE_FIELD(x).defaulted()       missing reads as the member's initial value (null is an error);
//                                      in the array form it may be left off the end
//   ZORVANE_FIELD(x).write_null()      an absent optional is written as null
//   ZORVANE_FIELD(x).omit_default()    left out when equal to the member's initial value
//   ZORVANE_FIELD(x).flatten()         a record or union whose members sit in this object
//   ZORVANE_FIELD_AS(x, "json_name")   a member whose JSON name differs from its C++ name
//
// Enumerations are written as strings, in declaration order (a reader also takes the one-member
// object {"<word>": null}):
//   enum class RuntimeKind : std::uint8_t { Terminal, Agent };
//   ZORVANE_ENUM(RuntimeKind, "terminal", "agent")
//
// Tagged unions derive from std::variant; names follow the alternatives' order:
//   struct Body : std::variant<Hello, Status> {
//     using variant::variant;
//     ZORVANE_UNION(::zorvane::json::adjacent("method", "params"), "hello", "status")
//   };
// An alternative with no data is declared with ZORVANE_UNIT() in place of ZORVANE_RECORD:
// adjacently tagged it is written without its content member, internally tagged as the tag alone;
// on reading, its content member may be missing or null and nothing else.
// internal("action").held_members() builds the alternative after the whole object has been read
// (see UnionStyle::held). Either way the tag's word is checked as soon as it is read.
// ZORVANE_NAMED_UNION(Type, style, names...) also names the union in error texts
// ("adjacently tagged enum RunTarget", "unit variant RequestBody::Status").
// A union may instead take each alternative's name from the alternative itself, so a new
// alternative is named where it is declared (names must differ; checked when compiled):
//   struct Status {
//     static constexpr std::string_view kWireName = "status";
//     ...
//   };
//   ZORVANE_SELF_NAMED_UNION(Body, ::zorvane::json::adjacent("method", "params"))
//
// A record may change how it reads, after ZORVANE_RECORD:
//   ZORVANE_RECORD_OPTIONS(.expecting = "struct variant RunTarget::Runtime", .positional = false)
// `expecting` replaces "struct <Type>" in type errors; `positional = false` refuses the
// array form (the members' values in order) that records otherwise also accept.
//
// A wrapper written as its one member (a newtype):
//   struct CatalogSnapshot {
//     nlohmann::json value;
//     ZORVANE_TRANSPARENT(CatalogSnapshot, value)
//   };

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

namespace zorvane::json {

enum FieldFlag : unsigned {
  kDefaulted = 1,
  kWriteNull = 2,
  kOmitDefault = 4,
  kFlatten = 8,
};

template <class C, class T>
struct Field {
  using Class = C;
  using Type = T;
  std::string_view name;
  T C::*member;
  unsigned flags = 0;

  constexpr Field defaulted() const { return with(kDefaulted); }
  constexpr Field write_null() const { return with(kWriteNull); }
  constexpr Field omit_default() const { return with(kOmitDefault | kDefaulted); }
  constexpr Field flatten() const { return with(kFlatten); }

 private:
  constexpr Field with(unsigned flag) const {
    Field f = *this;
    f.flags |= flag;
    return f;
  }
};

template <class C, class T>
constexpr Field<C, T> field(std::string_view name, T C::*member) {
  return Field<C, T>{name, member, 0};
}

enum class Tagging { Internal, Adjacent };

struct UnionStyle {
  Tagging tagging;
  std::string_view tag;
  std::string_view content;
  // Internally tagged: the alternative is built only after the whole object has been read,
  // from the members held aside. Its errors (missing, duplicate or ill-typed fields) then carry
  // no position of their own; nested in a larger value they take the position after the object.
  bool held = false;

  constexpr UnionStyle held_members() const {
    UnionStyle s = *this;
    s.held = true;
    return s;
  }
};

// {"<tag>": "<name>", ...the alternative's members...}
constexpr UnionStyle internal(std::string_view tag) { return {Tagging::Internal, tag, {}}; }
// {"<tag>": "<name>", "<content>": <the alternative>}
constexpr UnionStyle adjacent(std::string_view tag, std::string_view content) {
  return {Tagging::Adjacent, tag, content};
}

struct RecordOptions {
  std::string_view expecting = {};
  bool positional = true;
};

template <std::size_t N>
struct UnionSpec {
  UnionStyle style;
  std::array<std::string_view, N> names;
};

template <class... Names>
constexpr auto union_spec(UnionStyle style, Names... names) {
  return UnionSpec<sizeof...(Names)>{style, {std::string_view(names)...}};
}

template <class Variant>
struct AlternativeNames;
template <class... Alternatives>
struct AlternativeNames<std::variant<Alternatives...>> {
  static constexpr std::array<std::string_view, sizeof...(Alternatives)> value{Alternatives::kWireName...};
};

// Each alternative named by its `kWireName`, in the variant's order.
template <class Variant>
constexpr auto union_spec_of(UnionStyle style) {
  return UnionSpec<std::variant_size_v<Variant>>{style, AlternativeNames<Variant>::value};
}

}  // namespace zorvane::json

#define ZORVANE_RECORD(Type, ...)                      \
  static constexpr std::string_view json_name = #Type; \
  static constexpr auto json_fields() {                \
    using JsonSelf [[maybe_unused]] = Type;            \
    return std::make_tuple(__VA_ARGS__);               \
  }

#define ZORVANE_FIELD(member) ::zorvane::json::field(#member, &JsonSelf::member)
#define ZORVANE_FIELD_AS(member, name) ::zorvane::json::field(name, &JsonSelf::member)

#define ZORVANE_UNIT()                    \
  static constexpr bool json_unit = true; \
  static constexpr auto json_fields() { return std::tuple<>(); }

#define ZORVANE_UNION(style, ...) \
  static constexpr auto json_union() { return ::zorvane::json::union_spec(style, __VA_ARGS__); }

#define ZORVANE_ENUM(Type, ...)                                                                                  \
  [[maybe_unused]] constexpr auto json_enum_names(Type) {                                                        \
    return std::array<std::string_view, std::tuple_size_v<decltype(std::make_tuple(__VA_ARGS__))>>{__VA_ARGS__}; \
  }                                                                                                              \
  [[maybe_unused]] constexpr std::string_view json_enum_type_name(Type) { return #Type; }

#define ZORVANE_NAMED_UNION(Type, style, ...)          \
  static constexpr std::string_view json_name = #Type; \
  ZORVANE_UNION(style, __VA_ARGS__)

#define ZORVANE_SELF_NAMED_UNION(Type, style)          \
  static constexpr std::string_view json_name = #Type; \
  static constexpr auto json_union() { return ::zorvane::json::union_spec_of<variant>(style); }

#define ZORVANE_RECORD_OPTIONS(...) static constexpr ::zorvane::json::RecordOptions json_options{__VA_ARGS__};

#define ZORVANE_TRANSPARENT(Type, member) \
  static constexpr auto json_transparent() { return &Type::member; }
