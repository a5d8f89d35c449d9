#pragma once
// TypeScript types of command arguments and answers, derived from the same descriptions that
// read and write them: records become interfaces named like the C++ records, enums unions of
// their string values (an enum gives its name and value count by `enum_name` and `enum_size` taking
// std::type_identity<E>), byte lists number[], raw JSON answers unknown. tools/gen_commands_ts.cpp writes
// them out. Included by commands/registry.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/describe.hpp"
#include "util/json.hpp"

namespace commands {
namespace ts {

template <class T>
std::string type(TypeDefs& defs);

template <class T>
std::string members(TypeDefs& defs, bool optional_may_be_missing) {
  std::string out;
  describe::each_member<T>([&](const auto& m) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(m.ptr))>;
    bool missing = m.may_be_absent || (optional_may_be_missing && describe::is_optional<M>::value);
    out += "  ";
    out += m.name;
    out += missing ? "?: " : ": ";
    out += type<M>(defs);
    out += ";\n";
  });
  return out;
}

template <class T>
std::string type(TypeDefs& defs) {
  if constexpr (std::is_same_v<T, Json>) {
    return "unknown";
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_void_v<T>) {
    return "null";
  } else if constexpr (describe::is_optional<T>::value) {
    return type<typename T::value_type>(defs) + " | null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_enum_v<T>) {
    std::string name = enum_name(std::type_identity<T>{});
    if (!defs.contains(name)) {
      std::string u;
      for (int i = 0; i < enum_size(std::type_identity<T>{}); ++i)
        u += std::string(u.empty() ? "" : " | ") + "\"" + to_string(static_cast<T>(i)) + "\"";
      defs[name] = "export type " + name + " = " + u + ";\n";
    }
    return name;
  } else if constexpr (describe::Described<T>) {
    std::string name = describe::of<T>().name;
    if (!defs.contains(name)) {
      defs[name] = "";  // a record that refers to itself stops here
      defs[name] = "export interface " + name + " {\n" + members<T>(defs, false) + "}\n";
    }
    return name;
  } else {
    static_assert(std::is_same_v<T, std::vector<typename T::value_type>>,
                  "no TypeScript type for this member");
    std::string e = type<typename T::value_type>(defs);
    return e.find(' ') == std::string::npos ? e + "[]" : "(" + e + ")[]";
  }
}

template <class R>
struct result_of {
  using type = R;
};
template <class V>
struct result_of<std::expected<V, std::string>> {
  using type = V;
};

}  // namespace ts

// The argument object of a command: its members, optional ones as `?: T | null`.
template <class T>
std::string ts_args_type(TypeDefs& defs) {
  return "{\n" + ts::members<T>(defs, true) + "}";
}

template <class R>
std::string ts_result_type(TypeDefs& defs) {
  return ts::type<typename ts::result_of<R>::type>(defs);
}

}  // namespace commands
