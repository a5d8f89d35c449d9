#pragma once
// A record is described once, next to its struct: its name and its members in declared
// order, each with its JSON name and the rule by which its value is written and read. The
// JSON writer and the strict reader are derived from that description here; the database
// layer derives its binding and row reading from the same member order.
//
//   constexpr auto describe_record(std::type_identity<FileInfoV2>) {
//     using describe::member;
//     return describe::record("FileInfoV2", member("absolute_path", &FileInfoV2::absolute_path,
//                                                  describe::Path{}), ...);
//   }
//
// The description is found by argument-dependent lookup, so it lives in the record's own
// namespace.
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/json_read.hpp"

namespace describe {

using Error = json_read::Error;

// Rules of a member. Plain: by the member's type (strings, bools, integers of each width,
// doubles, optionals as null, described records and lists of them, enums through their
// to_string and, for reading, a `read_enum(const Json&, std::type_identity<E>)` found by
// argument-dependent lookup).
struct Plain {};
struct Path {};    // a string naming a file or folder: a NUL in it is refused
struct Usize {};   // an unsigned count, named "usize" in errors
struct Finite {};  // a double written as null when it is not finite

template <class T, class M, class Rule>
struct Member {
  const char* name;
  M T::*ptr;
  Rule rule;
  bool may_be_absent;  // a missing member leaves the field as it is
};

template <class T, class M, class Rule = Plain>
constexpr Member<T, M, Rule> member(const char* name, M T::*ptr, Rule rule = {}) {
  return {name, ptr, rule, false};
}
template <class T, class M, class Rule = Plain>
constexpr Member<T, M, Rule> absent_ok(const char* name, M T::*ptr, Rule rule = {}) {
  return {name, ptr, rule, true};
}

template <class... M>
struct Record {
  const char* name;
  std::tuple<M...> members;
  // The array form holds at least this many values (and at most all of them).
  std::size_t min_len = sizeof...(M);
  constexpr Record with_min_len(std::size_t n) const {
    Record r = *this;
    r.min_len = n;
    return r;
  }
};

template <class... M>
constexpr Record<M...> record(const char* name, M... members) {
  return {name, std::tuple<M...>{members...}};
}

template <class T>
concept Described = requires {
  describe_record(std::type_identity<T>{});
};

template <Described T>
constexpr auto of() {
  return describe_record(std::type_identity<T>{});
}

// Calls `f(member)` for each member in declared order.
template <Described T, class F>
constexpr void each_member(F&& f) {
  std::apply([&](const auto&... m) { (f(m), ...); }, of<T>().members);
}

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
template <class V>
struct is_record_list : std::false_type {};
template <Described V>
struct is_record_list<std::vector<V>> : std::true_type {};

template <Described T>
Json to_json(const T& r);

template <class V, class Rule>
Json write_value(const V& v, Rule rule) {
  if constexpr (is_optional<V>::value) {
    return v ? write_value(*v, rule) : Json(nullptr);
  } else if constexpr (Described<V>) {
    return to_json(v);
  } else if constexpr (is_record_list<V>::value) {
    Json a = Json::array();
    a.get_ref<Json::array_t&>().reserve(v.size());
    for (const auto& e : v) a.push_back(to_json(e));
    return a;
  } else if constexpr (std::is_enum_v<V>) {
    return Json(to_string(v));
  } else if constexpr (std::is_same_v<Rule, Finite>) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
  } else {
    return Json(v);
  }
}

// Every member, in declared order.
template <Described T>
Json to_json(const T& r) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(std::tuple_size_v<decltype(of<T>().members)>);
  each_member<T>([&](const auto& m) { j[m.name] = write_value(r.*(m.ptr), m.rule); });
  return j;
}

template <Described T>
Json to_json(const std::vector<T>& items) {
  return write_value(items, Plain{});
}

// As to_json, but the text members are moved out of the records rather than copied: for a
// long list that is answered once and dropped (a session's file rows).
template <Described T>
Json to_json_consuming(std::vector<T>&& items) {
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(items.size());
  for (auto& r : items) {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(std::tuple_size_v<decltype(of<T>().members)>);
    each_member<T>([&](const auto& m) {
      auto& v = r.*(m.ptr);
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (std::is_same_v<V, std::string>) {
        j[m.name] = Json(std::move(v));
      } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
        j[m.name] = v ? Json(std::move(*v)) : Json(nullptr);
      } else {
        j[m.name] = write_value(v, m.rule);
      }
    });
    a.push_back(std::move(j));
  }
  return a;
}

template <Described T>
std::expected<T, Error> read_record(const Json& v);

template <class T, class ReadOne>
std::expected<std::vector<T>, Error> read_list(const Json& v, ReadOne read_one) {
  if (!v.is_array()) return std::unexpected(json_read::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = read_one(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <class V, class Rule>
std::expected<V, Error> read_value(const Json& x, Rule rule) {
  using json_read::read_path;
  if constexpr (is_optional<V>::value) {
    if (x.is_null()) return V{};
    auto r = read_value<typename V::value_type>(x, rule);
    if (!r) return std::unexpected(r.error());
    return V(std::move(*r));
  } else if constexpr (Described<V>) {
    return read_record<V>(x);
  } else if constexpr (is_record_list<V>::value) {
    return read_list<typename V::value_type>(x, read_record<typename V::value_type>);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    if constexpr (std::is_same_v<Rule, Path>)
      return json_read::read_path_list(x);
    else
      return json_read::read_string_list(x);
  } else if constexpr (std::is_enum_v<V>) {
    return read_enum(x, std::type_identity<V>{});
  } else if constexpr (std::is_same_v<V, std::string>) {
    if constexpr (std::is_same_v<Rule, Path>)
      return json_read::read_path(x);
    else
      return json_read::read_string(x);
  } else if constexpr (std::is_same_v<V, bool>) {
    return json_read::read_bool(x);
  } else if constexpr (std::is_same_v<V, double>) {
    return json_read::read_f64(x);
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    return json_read::read_u32(x);
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    if constexpr (std::is_same_v<Rule, Usize>)
      return json_read::read_usize(x);
    else
      return json_read::read_u64(x);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return json_read::read_i64(x);
  } else {
    static_assert(std::is_same_v<V, std::int32_t>, "no JSON reader for this member type");
    return json_read::read_i32(x);
  }
}

// Reads a record as json_read::read_struct does: an object (any member order, unknown
// members skipped, the first missing member that may not be absent named) or an array of
// the values in declared order.
template <Described T>
std::expected<T, Error> read_record(const Json& v) {
  constexpr auto desc = of<T>();
  T r{};
  auto fields = std::apply(
      [&](const auto&... m) {
        return std::array<json_read::Field, sizeof...(m)>{
            json_read::Field{m.name,
                             [&r, &m](const Json& x) -> std::optional<Error> {
                               using M = std::remove_cvref_t<decltype(r.*(m.ptr))>;
                               auto value = read_value<M>(x, m.rule);
                               if (!value) return value.error();
                               r.*(m.ptr) = std::move(*value);
                               return std::nullopt;
                             },
                             m.may_be_absent}...};
      },
      desc.members);
  if (auto e = json_read::read_struct(v, desc.name, fields, desc.min_len)) return std::unexpected(*e);
  return r;
}

}  // namespace describe
