#pragma once
// The command registry: each command module registers its commands beside their bodies.
// A command is its name, its run mode and one described argument struct; the body takes that
// struct, so a wrong key or a wrong type is a compile error, not a run-time one.
//
//   struct GetSessionFilesArgs {
//     std::string sessionId;
//     std::optional<std::string> statusFilter;
//   };
//   constexpr auto describe_record(std::type_identity<GetSessionFilesArgs>) {
//     using A = GetSessionFilesArgs;
//     return describe::record("GetSessionFilesArgs", describe::member("sessionId", &A::sessionId),
//                             describe::member("statusFilter", &A::statusFilter));
//   }
//   std::expected<std::vector<records::OperationFile>, std::string> get_session_files(
//       Context& c, GetSessionFilesArgs& a);
//
//   void register_commands(Registry& r) {
//     r.add("get_session_files", RunMode::Task, get_session_files);
//     r.add("upload_files", RunMode::Task, upload_files);
//   }
//
// A command whose body is not built yet is declared with its arguments alone,
// r.declare<Args>("name", RunMode::Task), and answers "Command {name} is not built yet".
//
// Members are read in declared order (the first failing key decides the answer); a
// std::optional member may be missing or null. Rules: describe::Path refuses NUL (also on a
// list of strings), commands::Unique refuses a record in which some key is given twice. A
// command without arguments uses NoArgs. A new module's register_commands is added to
// register_all in commands/dispatcher.cpp (explicit calls, no static registration); the build
// then writes the command's page types into web/src/generated/commands.ts.
//
// The events a module sends to the page are listed the same way, each by its declaration
// (core/event.hpp), so the same file gives the page every event name with its payload type:
//
//     r.event(services::upload::kProgressEvent);
//
// A body answers Answer (raw JSON, typed "unknown" on the page), or a typed value: a described
// record or a vector of them, a string, bool, number, std::optional of one of those, or void
// (null); each either plain or inside std::expected<_, std::string>.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/event.hpp"
#include "records/describe.hpp"
#include "util/json.hpp"

namespace commands {

// A command's answer: a JSON value (null for none), or the plain failure text.
using Answer = std::expected<Json, std::string>;
// The arguments as they arrive: JSON text of one object, or raw bytes (which no command accepts).
using Payload = std::variant<std::string, std::vector<std::uint8_t>>;

enum class RunMode { Sync, Task };

struct Context {
  std::string_view command;
  core::App& app;
};

// A record argument with this rule refuses a key given twice anywhere inside it.
struct Unique {};

struct NoArgs {};
constexpr auto describe_record(std::type_identity<NoArgs>) { return describe::record("NoArgs"); }

// One argument as the dispatcher reads it. `field` points at the member to fill.
struct ArgSlot {
  const char* key;
  bool optional;    // may be missing (or null)
  bool plain_text;  // a required string without the path rule
  void* field;
  std::expected<void, std::string> (*read)(const Json& value, const char* duplicate_key, void* field);
};

// Reads `slots` in order from the payload with the argument error texts (commands/dispatcher.cpp).
std::expected<void, std::string> read_slots(std::string_view command, std::span<ArgSlot> slots,
                                            const Payload& payload);

namespace detail {

template <class V>
struct is_vector : std::false_type {};
template <class V>
struct is_vector<std::vector<V>> : std::true_type {};
template <class V>
struct is_expected : std::false_type {};
template <class V>
struct is_expected<std::expected<V, std::string>> : std::true_type {};

template <class V, class Rule>
std::expected<void, std::string> read_member(const Json& x, const char* dup, void* field) {
  using describe::is_optional;
  if constexpr (is_optional<V>::value) {
    if (x.is_null()) return {};
    typename V::value_type inner{};
    auto r = read_member<typename V::value_type, Rule>(x, dup, &inner);
    if (!r) return r;
    *static_cast<V*>(field) = std::move(inner);
    return {};
  } else {
    std::expected<V, std::string> r;
    if constexpr (std::is_same_v<Rule, Unique>) {
      if (dup) return std::unexpected(std::string("duplicate field `") + dup + "`");
      r = describe::read_value<V>(x, describe::Plain{});
    } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
      r = json_read::read_byte_list(x);
    } else {
      r = describe::read_value<V>(x, Rule{});
    }
    if (!r) return std::unexpected(r.error());
    *static_cast<V*>(field) = std::move(*r);
    return {};
  }
}

template <class A>
std::expected<A, std::string> read_args(std::string_view command, const Payload& payload) {
  A a{};
  constexpr auto desc = describe::of<A>();
  auto slots = std::apply(
      [&](const auto&... m) {
        return std::array<ArgSlot, sizeof...(m)>{[&] {
          using M = std::remove_cvref_t<decltype(a.*(m.ptr))>;
          using Rule = std::remove_cvref_t<decltype(m.rule)>;
          return ArgSlot{m.name, describe::is_optional<M>::value,
                         std::is_same_v<M, std::string> && std::is_same_v<Rule, describe::Plain>,
                         &(a.*(m.ptr)), &read_member<M, Rule>};
        }()...};
      },
      desc.members);
  if (auto r = read_slots(command, slots, payload); !r) return std::unexpected(r.error());
  return a;
}

// The JSON of a typed answer value.
template <class V>
Json answer_json(V&& v) {
  using T = std::remove_cvref_t<V>;
  using describe::to_json;
  if constexpr (std::is_same_v<T, Json>) {
    return std::forward<V>(v);
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return Json(nullptr);
  } else if constexpr (describe::is_optional<T>::value) {
    return v ? answer_json(*v) : Json(nullptr);
  } else if constexpr (describe::is_record_list<T>::value && !std::is_lvalue_reference_v<V>) {
    return describe::to_json_consuming(std::forward<V>(v));
  } else if constexpr (describe::Described<T> || describe::is_record_list<T>::value) {
    return to_json(v);
  } else {
    return Json(std::forward<V>(v));
  }
}

// How an argument's type reads in the command list: "string", "path", "u32", "u64", "i64",
// "bool", "u8[]", "string[]", "path[]", an enum or record name, a record list "Name[]".
template <class V, class Rule>
std::string type_name() {
  if constexpr (describe::is_optional<V>::value) {
    return type_name<typename V::value_type, Rule>();
  } else if constexpr (std::is_same_v<V, std::string>) {
    return std::is_same_v<Rule, describe::Path> ? "path" : "string";
  } else if constexpr (std::is_same_v<V, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return "i64";
  } else if constexpr (std::is_same_v<V, std::uint8_t>) {
    return "u8";
  } else if constexpr (std::is_enum_v<V>) {
    return enum_name(std::type_identity<V>{});
  } else if constexpr (describe::Described<V>) {
    return describe::of<V>().name;
  } else {
    return type_name<typename V::value_type,
                     std::conditional_t<std::is_same_v<Rule, Unique>, describe::Plain, Rule>>() +
           "[]";
  }
}

template <class R, class A>
Answer call_body(R (*body)(Context&, A&), Context& c, A& a) {
  if constexpr (std::is_void_v<R>) {
    body(c, a);
    return Json(nullptr);
  } else if constexpr (is_expected<R>::value) {
    auto r = body(c, a);
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<typename R::value_type>)
      return Json(nullptr);
    else
      return answer_json(std::move(*r));
  } else {
    return answer_json(body(c, a));
  }
}

}  // namespace detail

// Collects the named types (record interfaces, enum unions) a type refers to; by name.
using TypeDefs = std::map<std::string, std::string>;

struct ArgInfo {
  std::string key;
  std::string type;  // as detail::type_name names it
  bool optional;
};

struct Command {
  std::string name;
  RunMode run;
  std::vector<ArgInfo> args;
  bool built;
  // Reads the arguments, then runs the body (or answers that it is not built yet).
  std::function<Answer(Context&, const Payload&)> invoke;
  // Reads the arguments and answers them as JSON, as the body would receive them.
  std::function<Answer(std::string_view command, const Payload&)> read;
  // The TypeScript of the argument and answer types (see commands/typescript.hpp).
  std::string (*ts_args)(TypeDefs&);
  std::string (*ts_result)(TypeDefs&);
};

// An event the page may listen to: its name and the TypeScript of its payload.
struct EventInfo {
  std::string name;
  std::string (*ts_payload)(TypeDefs&);
};

template <class T>
std::string ts_args_type(TypeDefs& defs);
template <class T>
std::string ts_result_type(TypeDefs& defs);

class Registry {
 public:
  template <class R, class A>
  void add(std::string_view name, RunMode run, R (*body)(Context&, A&)) {
    put<A>(
        name, run,
        [body](Context& c, const Payload& p) -> Answer {
          auto a = detail::read_args<A>(c.command, p);
          if (!a) return std::unexpected(a.error());
          return detail::call_body(body, c, *a);
        },
        &ts_result_type<R>, true);
  }

  template <class A>
  void declare(std::string_view name, RunMode run) {
    put<A>(
        name, run,
        [](Context& c, const Payload& p) -> Answer {
          auto a = detail::read_args<A>(c.command, p);
          if (!a) return std::unexpected(a.error());
          return std::unexpected("Command " + std::string(c.command) + " is not built yet");
        },
        &ts_result_type<Json>, false);
  }

  template <class P>
  void event(const core::Event<P>& e) {
    add_event({e.name, &ts_result_type<P>});
  }

  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }
  const std::vector<EventInfo>& events() const { return events_; }

 private:
  template <class A>
  void put(std::string_view name, RunMode run, std::function<Answer(Context&, const Payload&)> invoke,
           std::string (*ts_result)(TypeDefs&), bool built) {
    Command c{std::string(name), run, {}, built, std::move(invoke), nullptr, &ts_args_type<A>, ts_result};
    describe::each_member<A>([&](const auto& m) {
      using M = std::remove_cvref_t<decltype(std::declval<A&>().*(m.ptr))>;
      using Rule = std::remove_cvref_t<decltype(m.rule)>;
      c.args.push_back({m.name, detail::type_name<M, Rule>(), describe::is_optional<M>::value});
    });
    c.read = [](std::string_view command, const Payload& p) -> Answer {
      auto a = detail::read_args<A>(command, p);
      if (!a) return std::unexpected(a.error());
      return describe::to_json(*a);
    };
    add_command(std::move(c));
  }
  void add_command(Command c);
  void add_event(EventInfo e);

  std::vector<Command> commands_;
  std::vector<EventInfo> events_;
};

}  // namespace commands

#include "commands/typescript.hpp"
