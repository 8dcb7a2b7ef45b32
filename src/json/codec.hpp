/*
 * Maps C++ types to JSON through one Codec specialization per kind of type, each with a static
 * write to a Writer, a static read from a Reader, and an `expected` text used in type errors.
 * Records, unions, enumerations and transparent wrappers are recognized by the static members or
 * functions they declare, and their codecs recurse into the Codec of each member's type. Reading
 * is steered by peeking the next character and reports failures through the Reader as DecodeError.
 * The entry points at the end build a Writer or Reader and call the matching codec; decode
 * additionally requires the whole text to be used.
 */
#pragma once

// The generic codec: every declared record (record.hpp) and the standard types it is built from
// are written and read here, by the rules all the system's JSON follows.
//
//   std::string text = zorvane::json::to_compact(descriptor);   // socket frames, HTTP bodies
//   std::string file = zorvane::json::to_pretty(descriptor);    // state files (add "\n")
//   auto d = zorvane::json::decode<RuntimeDescriptor>(text);    // throws DecodeError
//
// Supported member types: bool, integers (range-checked), double, std::string,
// std::filesystem::path, std::optional, std::vector, std::map/std::unordered_map with string
// keys (a name given twice keeps the later value), std::pair (a two-element array),
// nlohmann::json / nlohmann::ordered_json (any value), declared enums, records and unions.

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::json {

// Declared only: a type that matches no specialization below fails to compile. `Enable` is the
// slot the enable_if specializations fill.
template <class T, class Enable = void>
struct Codec;

namespace detail {

template <class T>
concept RecordType = requires {
  T::json_fields();
};
template <class T>
concept UnitType = RecordType<T> && requires {
  T::json_unit;
};
template <class T>
concept UnionType = requires {
  T::json_union();
};
// json_enum_names must be found for a value of the enumeration, so it can be declared beside the
// enum in its own namespace.
template <class T>
concept EnumType = std::is_enum_v<T> && requires(T v) {
  json_enum_names(v);
};
template <class T>
concept TransparentType = requires {
  T::json_transparent();
};
template <class T>
concept NamedType = requires {
  T::json_name;
};

template <class T>
constexpr RecordOptions record_options() {
  // Types without json_options get default-constructed options.
  if constexpr (requires { T::json_options; }) {
    return T::json_options;
  } else {
    return RecordOptions{};
  }
}

// "list_runtimes" -> "ListRuntimes": how a variant is named in error texts.
inline std::string camel_case(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_' || c == '-') {
      upper = true;
      continue;
    }
    // Only ASCII lowercase letters after a separator are raised; separators are dropped, so "a--b"
    // gives "AB": 'a' becomes 'A', both dashes set `upper`, 'b' becomes 'B'.
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The fold calls `f` once per index, in order, each index as a distinct type, so `f` can use it in
// std::get and if constexpr.
template <class F, std::size_t... I>
constexpr void for_each_index(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}

template <std::size_t N, class F>
constexpr void for_each_index(F&& f) {
  for_each_index(std::forward<F>(f), std::make_index_sequence<N>{});
}

// "`a` or `b`", "one of `a`, `b`, `c`", for the unknown-variant error.
template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  if constexpr (N == 0) {
    return "there are no variants";
  } else {
    std::string out;
    if constexpr (N == 1) {
      out = "`" + std::string(names[0]) + "`";
    } else if constexpr (N == 2) {
      out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
      // Example with three names: "one of `a`, `b`, `c`".
      out = "one of ";
      for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
      }
    }
    return out;
  }
}

template <std::size_t N>
[[noreturn]] void unknown_variant(Reader& r, std::string_view got, const std::array<std::string_view, N>& names) {
  r.fail("unknown variant `" + std::string(got) + "`, expected " + expected_names(names));
}

// constexpr so the union codec's static_assert can run it at compile time; compares every pair.
template <std::size_t N>
constexpr bool names_differ(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// Returns N, one past the last index, when the name is absent; callers compare against the size.
template <std::size_t N>
std::size_t find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return N;
}

}  // namespace detail

// ---- scalars ---------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void read(Reader& r, bool& v) {
    const char c = r.peek();
    // Anything not starting a literal true or false gets the type error before read_literal_bool
    // runs.
    if (c != 't' && c != 'f') r.invalid_type(expected);
    v = r.read_literal_bool();
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  // The name used in errors: the fixed-width types by their own names, any other integer type as
  // u64 or i64 by signedness.
  static constexpr std::string_view expected = [] {
    if constexpr (std::is_same_v<T, std::uint8_t>)
      return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
      return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
      return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
      return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
      return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
      return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
      return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
      return "i64";
    else if constexpr (std::is_unsigned_v<T>)
      return "u64";
    else
      return "i64";
  }();

  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.unsigned_integer(v);
    } else {
      w.integer(v);
    }
  }

  static void read(Reader& r, T& v) {
    const char c = r.peek();
    // A token that cannot start a number gets a type error naming `expected`.
    if (c != '-' && (c < '0' || c > '9')) r.invalid_type(expected);
    const Number n = r.read_number();
    switch (n.kind) {
      case Number::Kind::Float:
        r.fail("invalid type: " + Reader::describe(n) + ", expected " + std::string(expected));
      case Number::Kind::Unsigned:
        // Example: for std::uint8_t, 300 is above 255 and fails with "invalid value: ..., expected
        // u8".
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) out_of_range(r, n);
        v = static_cast<T>(n.u);
        return;
      case Number::Kind::Negative:
        // Any negative number is out of range for an unsigned type.
        if constexpr (std::is_unsigned_v<T>) {
          out_of_range(r, n);
        } else {
          // A Negative value is below zero, so only the lower bound can be crossed.
          if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) out_of_range(r, n);
          v = static_cast<T>(n.i);
        }
        return;
    }
  }

  [[noreturn]] static void out_of_range(Reader& r, const Number& n) {
    r.fail("invalid value: " + Reader::describe(n) + ", expected " + std::string(expected));
  }
};

// Plain decimal digits of any length up to 2^128 - 1; larger numbers and other kinds are refused.
template <>
struct Codec<Uint128> {
  static constexpr std::string_view expected = "u128";
  static void write(Writer& w, Uint128 v) { w.unsigned_integer128(v); }
  static void read(Reader& r, Uint128& v) {
    const char c = r.peek();
    // No minus sign is allowed, so negative numbers get a type error rather than a range error.
    if (c < '0' || c > '9') r.invalid_type(expected);
    const std::size_t start = r.offset();
    const Number n = r.read_number();
    // A value that fits 64 bits is taken from the number as read.
    if (n.kind == Number::Kind::Unsigned) {
      v = n.u;
      return;
    }
    // Other kinds are re-read from the raw text; only plain digits pass the check below, so "1e3"
    // or "1.0" fails on its first non-digit.
    const std::string_view digits = r.text().substr(start, r.offset() - start);
    Uint128 value = 0;
    constexpr Uint128 kMax = ~Uint128{0};
    for (const char d : digits) {
      const unsigned digit = static_cast<unsigned>(d - '0');
      // value*10+digit stays within the maximum exactly when value is at most (max-digit)/10 in
      // integer division, so the check comes before the multiply and nothing wraps.
      if (d < '0' || d > '9' || value > (kMax - digit) / 10) {
        r.fail("invalid value: " + Reader::describe(n) + ", expected u128");
      }
      value = value * 10 + digit;
    }
    v = value;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  // Reading also takes integer numbers, converted to the floating type.
  static constexpr std::string_view expected = std::is_same_v<T, float> ? "f32" : "f64";
  static void write(Writer& w, T v) { w.number(v); }
  static void read(Reader& r, T& v) {
    const char c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) r.invalid_type(expected);
    const Number n = r.read_number();
    switch (n.kind) {
      case Number::Kind::Float:
        v = static_cast<T>(n.f);
        break;
      case Number::Kind::Unsigned:
        v = static_cast<T>(n.u);
        break;
      case Number::Kind::Negative:
        v = static_cast<T>(n.i);
        break;
    }
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void read(Reader& r, std::string& v) {
    if (r.peek() != '"') r.invalid_type(expected);
    std::string scratch;
    const std::string_view s = r.read_string(scratch);
    // When read_string had to unescape, the view points into `scratch`, whose storage is moved
    // instead of copied.
    if (s.data() == scratch.data()) {
      v = std::move(scratch);
    } else {
      v.assign(s);
    }
  }
};

// Paths travel as the string of their bytes; a path that is not UTF-8 cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static constexpr std::string_view expected = "path string";
  static void write(Writer& w, const std::filesystem::path& v);
  static void read(Reader& r, std::filesystem::path& v) {
    if (r.peek() != '"') r.invalid_type(expected);
    std::string scratch;
    // Read as bytes with no UTF-8 check, unlike write.
    v = std::string(r.read_string(scratch));
  }
};

// Any JSON value, kept as parsed. A value parsed elsewhere may nest without bound, so writing
// keeps its own stack instead of recursing.
template <class J>
struct Codec<J, std::enable_if_t<std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>>> {
  static constexpr std::string_view expected = "any valid JSON value";
  static void write(Writer& w, const J& v) {
    // The containers being written, each with its next member or element.
    struct Open {
      const J* container;
      typename J::const_iterator next;
    };
    // The open containers, innermost last; it replaces the call stack of a recursive walk.
    std::vector<Open> open;
    const J* value = &v;
    for (;;) {
      // Null after a container closed: that turn only advances the enclosing container.
      if (value != nullptr) {
        if (value->is_array() || value->is_object()) {
          if (value->is_array()) {
            w.begin_array();
          } else {
            w.begin_object();
          }
          // A container is pushed with its first child as `next`; the children follow on later
          // turns.
          open.push_back(Open{value, value->cbegin()});
        } else {
          write_scalar(w, *value);
        }
      }
      if (open.empty()) return;
      Open& top = open.back();
      // An exhausted container is closed and popped; the one below it goes on with its own next
      // child.
      if (top.next == top.container->cend()) {
        if (top.container->is_array()) {
          w.end_array();
        } else {
          w.end_object();
        }
        open.pop_back();
        value = nullptr;
        continue;
      }
      // In an object the member's key goes out before its value.
      if (top.container->is_object()) w.key(top.next.key());
      value = &*top.next;
      // The iterator moves on before the child is handled; `top` is fetched again each turn
      // because a push_back for a child container may move the vector's elements.
      ++top.next;
    }
  }
  static void write_scalar(Writer& w, const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::boolean:
        w.boolean(v.template get<bool>());
        break;
      case nlohmann::json::value_t::number_integer:
        w.integer(v.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        w.unsigned_integer(v.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        w.number(v.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        w.string(v.template get_ref<const std::string&>());
        break;
      default:
        // null, discarded and binary
        w.null();
        break;
    }
  }
  // Reading recurses, unlike write, as the reader's text bounds the depth.
  static void read(Reader& r, J& v) {
    std::string scratch;
    switch (r.peek()) {
      case '"':
        v = std::string(r.read_string(scratch));
        return;
      case 't':
      case 'f':
        v = r.read_literal_bool();
        return;
      case 'n':
        r.read_literal_null();
        v = nullptr;
        return;
      case '[': {
        v = J::array();
        r.enter_array();
        while (r.next_element()) {
          J e;
          read(r, e);
          v.push_back(std::move(e));
        }
        return;
      }
      case '{': {
        v = J::object();
        r.enter_object();
        std::string_view key;
        while (r.next_member(key, scratch)) {
          std::string name(key);
          J e;
          read(r, e);
          // A name given twice keeps the later value.
          v[name] = std::move(e);
        }
        return;
      }
      default: {
        const char c = r.peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
          const Number n = r.read_number();
          switch (n.kind) {
            case Number::Kind::Unsigned:
              v = n.u;
              break;
            case Number::Kind::Negative:
              v = n.i;
              break;
            case Number::Kind::Float:
              v = n.f;
              break;
          }
          return;
        }
        r.skip_value();  // reports the syntax error
      }
    }
  }
};

// ---- containers ------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  // An optional reports its inner type's expectation, since null is always accepted.
  static inline const std::string expected{Codec<T>::expected};
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void read(Reader& r, std::optional<T>& v) {
    // Only null empties the optional; any other value is read into a fresh one.
    if (r.peek() == 'n') {
      r.read_literal_null();
      v.reset();
      return;
    }
    // emplace default-constructs the value first, then the inner codec fills it.
    Codec<T>::read(r, v.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static void read(Reader& r, std::vector<T>& v) {
    if (r.peek() != '[') r.invalid_type(expected);
    // Cleared first, so decoding into a vector that already holds elements replaces them instead
    // of appending.
    v.clear();
    r.enter_array();
    while (r.next_element()) {
      // Each element is default-constructed in place, then read.
      Codec<T>::read(r, v.emplace_back());
    }
  }
};

template <class M>
struct MapCodec {
  using T = typename M::mapped_type;
  static constexpr std::string_view expected = "a map";
  static void write(Writer& w, const M& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static void read(Reader& r, M& v) {
    if (r.peek() != '{') r.invalid_type(expected);
    // Cleared first, as for vectors, so only the object's members remain.
    v.clear();
    r.enter_object();
    std::string scratch;
    std::string_view key;
    while (r.next_member(key, scratch)) {
      // Value-initialized so scalars start at zero before the read.
      T e{};
      Codec<T>::read(r, e);
      // insert_or_assign makes a name given twice keep the later value.
      v.insert_or_assign(std::string(key), std::move(e));
    }
  }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expected = "a tuple of size 2";
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  static void read(Reader& r, std::pair<A, B>& v) {
    if (r.peek() != '[') r.invalid_type(expected);
    r.enter_array();
    // Example: `[]` fails with "invalid length 0", `[1]` with "invalid length 1".
    if (!r.next_element()) r.fail("invalid length 0, expected a tuple of size 2");
    Codec<A>::read(r, v.first);
    if (!r.next_element()) r.fail("invalid length 1, expected a tuple of size 2");
    Codec<B>::read(r, v.second);
    // A third element fails at its position as trailing characters.
    if (r.next_element()) r.fail_next("trailing characters");
  }
};

// ---- enumerations ----------------------------------------------------------------------

template <class E>
struct Codec<E, std::enable_if_t<detail::EnumType<E>>> {
  // write indexes this array by the enumerator's value and read casts the found index back, so
  // each enumerator's value must equal its position in the names.
  static constexpr auto names = json_enum_names(E{});
  static constexpr std::string_view expected = "a string";
  static void write(Writer& w, E v) { w.string(names[static_cast<std::size_t>(v)]); }
  static void read(Reader& r, E& v) {
    const char c = r.peek();
    // Besides a plain string, the object form {"word": null} is accepted.
    if (c == '{') {
      read_unit_object(r, v);
      return;
    }
    if (c != '"') r.fail_next("expected value");
    std::string scratch;
    const std::string_view s = r.read_string(scratch);
    // A name that is not known is reported at the offset after the string.
    v = from_word(r, s, r.offset());
  }

 private:
  static E from_word(Reader& r, std::string_view word, std::size_t at) {
    const std::size_t i = detail::find_name(names, word);
    if (i == names.size()) {
      // Example: for names `a` and `b`, "c" fails with "unknown variant `c`, expected `a` or `b`".
      r.fail_at("unknown variant `" + std::string(word) + "`, expected " + detail::expected_names(names), at);
    }
    return static_cast<E>(i);
  }

  // {"<word>": null}: the externally tagged form of a variant without data.
  static void read_unit_object(Reader& r, E& v) {
    r.enter_object();
    std::string scratch;
    std::string_view key;
    if (!r.next_member(key, scratch)) r.fail("expected value");
    // The unknown-name error points at the end of the key, not after the value.
    v = from_word(r, key, r.key_end());
    // Only null is taken as the member's value.
    if (r.peek() != 'n') r.invalid_type("unit variant");
    r.read_literal_null();
    // A second member fails with "expected `}`" at its key.
    if (r.next_member(key, scratch)) r.fail_at("expected `}`", r.key_end());
  }
};

// The JSON name of an enumeration value.
template <class E>
requires detail::EnumType<E>
constexpr std::string_view enum_name(E v) { return json_enum_names(E{})[static_cast<std::size_t>(v)]; }

// ---- records ---------------------------------------------------------------------------

template <class T>
struct Codec<T, std::enable_if_t<detail::RecordType<T>>> {
  // A tuple of field descriptors, each with its name, member pointer, flags and member type.
  static constexpr auto fields = T::json_fields();
  static constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  static constexpr RecordOptions options = detail::record_options<T>();
  // "struct " with the record's json_name, unless its options give their own text.
  static inline const std::string expected =
      options.expecting.empty() ? "struct " + std::string(T::json_name) : std::string(options.expecting);

  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  static void write_members(Writer& w, const T& v) {
    detail::for_each_index<count>([&](auto I) {
      constexpr auto f = std::get<I>(fields);
      using M = typename std::remove_cvref_t<decltype(f)>::Type;
      // The member is reached through its member pointer.
      const M& value = v.*(f.member);
      if constexpr (f.flags & kFlatten) {
        // A flattened member writes its own members into this object, with no key of its own.
        Codec<M>::write_members(w, value);
      } else {
        if constexpr (detail::IsOptional<M>::value) {
          // An empty optional is left out unless the field asks for null.
          if (!value && !(f.flags & kWriteNull)) return;
        }
        if constexpr ((f.flags & kOmitDefault) != 0) {
          // Compares with the member of a default-constructed T, so the field needs == and T must
          // be default-constructible.
          if (value == (T{}.*(f.member))) return;
        }
        w.key(f.name);
        Codec<M>::write(w, value);
      }
    });
  }

  static void read(Reader& r, T& v) {
    const char c = r.peek();
    if (c == '{') {
      read_object(r, v, {});
    } else if (c == '[' && options.positional) {
      read_sequence(r, v);
    } else {
      r.invalid_type(expected);
    }
  }

  // Reads the object at the reader; `ignored` names a member that belongs to an enclosing
  // union's tag and is skipped.
  static void read_object(Reader& r, T& v, std::string_view ignored) {
    const std::size_t start = r.offset();
    // One seen-flag per field, for duplicate and missing checks.
    std::array<bool, count == 0 ? 1 : count> seen{};
    r.enter_object();
    std::string scratch;
    std::string_view key;
    while (r.next_member(key, scratch)) {
      bool matched = false;
      // With no ignored name every key is matched; the empty() test keeps an empty key matchable
      // when `ignored` is itself empty.
      if (key != ignored || ignored.empty()) {
        detail::for_each_index<count>([&](auto I) {
          constexpr auto f = std::get<I>(fields);
          // Flattened fields match no key here; they read the whole object later.
          if (matched || (f.flags & kFlatten) || f.name != key) return;
          matched = true;
          // A second value for the same field is refused, reported at its key.
          if (seen[I]) r.fail_at("duplicate field `" + std::string(f.name) + "`", r.key_end());
          seen[I] = true;
          using M = typename std::remove_cvref_t<decltype(f)>::Type;
          Codec<M>::read(r, v.*(f.member));
        });
      }
      // Members no field names are skipped without error.
      if (!matched) r.skip_value();
    }
    // Runs after the whole object: missing optionals are emptied, missing defaulted fields keep
    // the value they had, any other missing field fails.
    check_missing(r, v, seen);
    // Flattened members run last, since they re-read the object from its start.
    read_flattened(r, v, start);
  }

  template <class Seen>
  static void check_missing(Reader& r, T& v, const Seen& seen) {
    detail::for_each_index<count>([&](auto I) {
      constexpr auto f = std::get<I>(fields);
      using M = typename std::remove_cvref_t<decltype(f)>::Type;
      if (seen[I] || (f.flags & kFlatten)) return;
      if constexpr (detail::IsOptional<M>::value) {
        (v.*(f.member)).reset();
      } else {
        // A defaulted field keeps whatever `v` held; decode passes a value-initialized T, so that
        // is the default.
        if (!(f.flags & kDefaulted)) r.fail("missing field `" + std::string(f.name) + "`");
      }
    });
  }

  // Flattened members read the same object again, each taking the names it knows.
  static void read_flattened(Reader& r, T& v, std::size_t start) {
    // Kept so the reader can be put back after the object once the flattened reads moved it.
    const std::size_t end = r.offset();
    detail::for_each_index<count>([&](auto I) {
      constexpr auto f = std::get<I>(fields);
      if constexpr ((f.flags & kFlatten) != 0) {
        using M = typename std::remove_cvref_t<decltype(f)>::Type;
        // Each flattened member reads the same object from the start, skipping names it does not
        // know; a name known to both records is read by both.
        r.seek(start);
        Codec<M>::read(r, v.*(f.member));
      }
    });
    // The reader continues after the object.
    r.seek(end);
  }

  // The positional form: the members' values in declaration order. Defaulted members may be
  // left off the end; the first other member missing is reported by its index.
  static void read_sequence(Reader& r, T& v) {
    r.enter_array();
    bool more = true;
    detail::for_each_index<count>([&](auto I) {
      constexpr auto f = std::get<I>(fields);
      using M = typename std::remove_cvref_t<decltype(f)>::Type;
      // Once one element is missing, `more` stays false, so every later field takes the missing
      // path.
      if (more) more = r.next_element();
      if (more) {
        Codec<M>::read(r, v.*(f.member));
      } else if constexpr (detail::IsOptional<M>::value) {
        // A missing optional fails unless defaulted, and is emptied when it may be left off.
        if (!(f.flags & kDefaulted)) sequence_too_short(r, I);
        (v.*(f.member)).reset();
      } else {
        if (!(f.flags & kDefaulted)) sequence_too_short(r, I);
      }
    });
    // Extra elements are looked for only when every field took one.
    if (more && r.next_element()) r.fail_next("trailing characters");
  }

  // Example: a three-field record given `[1]` with its second field not defaulted fails with
  // "invalid length 1, expected ... with 3 elements".
  [[noreturn]] static void sequence_too_short(Reader& r, std::size_t index) {
    r.fail("invalid length " + std::to_string(index) + ", expected " + expected + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements"));
  }
};

// ---- tagged unions ---------------------------------------------------------------------

template <class U>
struct Codec<U, std::enable_if_t<detail::UnionType<U>>> {
  using Variant = typename U::variant;
  // The union's names, one per alternative in variant order, and its style: tagging, tag key,
  // content key and whether internal reads are held.
  static constexpr auto spec = U::json_union();
  static constexpr std::size_t count = std::variant_size_v<Variant>;
  static_assert(spec.names.size() == count, "one name per alternative");
  // Two alternatives with the same name fail to compile.
  static_assert(detail::names_differ(spec.names), "two alternatives share a name");
  static inline const std::string expected = [] {
    if constexpr (detail::NamedType<U>) {
      // Only internal and adjacent tagging are told apart; any other tagging is named
      // "adjacently".
      return std::string(spec.style.tagging == Tagging::Internal ? "internally" : "adjacently") + " tagged enum " +
             std::string(U::json_name);
    } else {
      return std::string("a map");
    }
  }();

  static void write(Writer& w, const U& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  static void write_members(Writer& w, const U& v) {
    w.key(spec.style.tag);
    // The tag comes first, the name picked by the variant's index.
    w.string(spec.names[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          // A variant without data is written as its tag alone.
          if constexpr (detail::UnitType<A>) {
            return;
          } else if constexpr (spec.style.tagging == Tagging::Internal) {
            // Internally tagged, the alternative's members sit beside the tag in the same object.
            Codec<A>::write_members(w, alt);
          } else {
            // Adjacently tagged, the alternative is a whole value under the content key.
            w.key(spec.style.content);
            Codec<A>::write(w, alt);
          }
        },
        static_cast<const Variant&>(v));
  }

  static void read(Reader& r, U& v) {
    if (r.peek() != '{') r.invalid_type(expected);
    // The tag may follow the content, so the first pass only finds the tag and where the content
    // is, and the alternative is read afterwards by seeking back.
    const std::size_t start = r.offset();
    r.enter_object();
    std::string scratch;
    std::string_view key;
    std::string tag;
    std::size_t index = count;
    std::size_t content_at = 0;
    bool have_tag = false;
    bool have_content = false;
    const bool adjacent = spec.style.tagging == Tagging::Adjacent;
    while (r.next_member(key, scratch)) {
      if (key == spec.style.tag) {
        if (have_tag) r.fail_at("duplicate field `" + std::string(spec.style.tag) + "`", r.key_end());
        have_tag = true;
        // The tag must be a string.
        if (r.peek() != '"') r.invalid_type("variant identifier");
        std::string tag_scratch;
        tag = std::string(r.read_string(tag_scratch));
        index = detail::find_name(spec.names, tag);
        // An unknown name fails at once, before the rest of the object is read.
        if (index == count) detail::unknown_variant(r, tag, spec.names);
      } else if (adjacent && key == spec.style.content) {
        if (have_content) r.fail_at("duplicate field `" + std::string(spec.style.content) + "`", r.key_end());
        have_content = true;
        // Only the content's position is kept; it is read once the tag is known.
        content_at = r.offset();
        r.skip_value();
      } else {
        // Other members are skipped in this pass; an internal alternative sees them on the second
        // pass.
        r.skip_value();
      }
    }
    const std::size_t end = r.offset();
    // Without a tag the alternative cannot be chosen.
    if (!have_tag) r.fail("missing field `" + std::string(spec.style.tag) + "`");
    if constexpr (spec.style.held && spec.style.tagging == Tagging::Internal) {
      // Internal held unions rebuild the alternative from the object's start with a reader that
      // reports no positions.
      read_held(r, v, index, start);
    } else {
      // Adjacent reads start at the content and count it present only when it was given; internal
      // reads start at the object and always count as present.
      read_alternative(r, v, index, adjacent ? content_at : start, have_content || !adjacent);
    }
    // After the second pass the reader continues after the object.
    r.seek(end);
  }

 private:
  // The object has been read whole; the alternative is built from it by a reader that reports
  // no positions. Nested in an enclosing value, a failure takes the position after the object.
  static void read_held(Reader& r, U& v, std::size_t index, std::size_t start) {
    try {
      // A second reader over the same text, with positions off; it is sought to `start` inside
      // read_alternative.
      Reader held(r.text(), false);
      read_alternative(held, v, index, start, true);
    } catch (const DecodeError& e) {
      // Nested, the error is raised again through the outer reader so it takes that reader's
      // position after the object; otherwise the original error propagates.
      if (r.depth() > 0 && r.positions()) r.fail(e.what());
      throw;
    }
  }

  static void read_alternative(Reader& r, U& v, std::size_t index, std::size_t at, bool present) {
    detail::for_each_index<count>([&](auto I) {
      // Only the alternative whose index matches builds a value; the others return at once.
      if (I != index) return;
      using A = std::variant_alternative_t<I, Variant>;
      // Default-constructed, then filled by its codec.
      A alt{};
      if constexpr (detail::UnitType<A>) {
        // Adjacently tagged, a variant without data takes a missing or null content only.
        if (spec.style.tagging == Tagging::Adjacent && present) {
          // Adjacently tagged with content given, a unit alternative accepts only null there.
          r.seek(at);
          if (r.peek() != 'n') r.invalid_type(unit_expected(I));
          r.read_literal_null();
        }
      } else {
        // A data-carrying alternative fails when the adjacent content is missing.
        if (!present) r.fail("missing field `" + std::string(spec.style.content) + "`");
        r.seek(at);
        if constexpr (spec.style.tagging == Tagging::Internal) {
          // The tag's name is ignored, so it is never matched to an alternative's field of the
          // same name.
          Codec<A>::read_object(r, alt, spec.style.tag);
        } else {
          Codec<A>::read(r, alt);
        }
      }
      // Replaces `v` whole with the chosen alternative.
      v = U(std::in_place_index<I>, std::move(alt));
    });
  }

  static std::string unit_expected(std::size_t index) {
    // Example: names "create_terminal" with json_name X gives "unit variant X::CreateTerminal".
    std::string variant = detail::camel_case(spec.names[index]);
    if constexpr (detail::NamedType<U>) variant = std::string(U::json_name) + "::" + variant;
    return "unit variant " + variant;
  }
};

// ---- transparent wrappers --------------------------------------------------------------

template <class T>
struct Codec<T, std::enable_if_t<detail::TransparentType<T>>> {
  // A pointer to the one member; the wrapper is written and read as that member alone.
  static constexpr auto member = T::json_transparent();
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*member)>;
  // Errors name the member's expectation, as the wrapper has no form of its own.
  static inline const std::string expected{Codec<M>::expected};
  static void write(Writer& w, const T& v) { Codec<M>::write(w, v.*member); }
  static void read(Reader& r, T& v) { Codec<M>::read(r, v.*member); }
};

// The JSON name of a union's current alternative ("create_terminal").
template <class U>
requires detail::UnionType<U>
constexpr std::string_view variant_name(const U& value) { return U::json_union().names[value.index()]; }

// ---- entry points ----------------------------------------------------------------------

template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
std::string to_compact(const T& value) {
  Writer w(Writer::Layout::Compact);
  Codec<T>::write(w, value);
  return w.take();
}

// Pretty form without a final line feed.
template <class T>
std::string to_pretty(const T& value) {
  Writer w(Writer::Layout::Pretty);
  Codec<T>::write(w, value);
  return w.take();
}

// Reads one value of type T from the reader's position.
template <class T>
void read(Reader& r, T& value) {
  Codec<T>::read(r, value);
}

// Reads a whole document: one value of type T and nothing but whitespace after it.
template <class T>
T decode(std::string_view text) {
  Reader r(text);
  T value{};
  Codec<T>::read(r, value);
  // Refuses anything but white space after the value.
  r.finish();
  return value;
}

// Reads a value that was already parsed; failures carry no position.
template <class T, class J>
requires(std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>) T
    decode_value(const J& document) {
  // The parsed value is written out as text and read back, so every codec sees it through a
  // Reader; positions are off because they would point into this text, not the caller's.
  Writer w;
  Codec<J>::write(w, document);
  const std::string text = w.take();
  Reader r(text, false);
  T value{};
  Codec<T>::read(r, value);
  return value;
}

// The record as a parsed value, members in declaration order.
template <class T>
nlohmann::ordered_json to_value(const T& value) {
  // Goes through compact text; ordered_json keeps insertion order, so the members stay as written.
  return nlohmann::ordered_json::parse(to_compact(value));
}

// Rewrites any JSON text in the given layout (validating it).
std::string reformat(std::string_view text, Writer::Layout layout);

}  // namespace zorvane::json
