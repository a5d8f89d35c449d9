#pragma once
// What a command body receives and answers. The dispatcher reads the page's arguments by
// the command table before a body runs, so a body only takes values that already passed
// their type and range checks.
#include <any>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/settings.hpp"
#include "core/app.hpp"
#include "util/json.hpp"

namespace commands {

// A command's answer: a JSON value (null for none), or the plain failure text.
using Answer = std::expected<Json, std::string>;

// Path and PathList are read as Text and TextList, refusing text that holds a NUL.
enum class ArgKind {
  Text,
  OptText,
  U32,
  OptU32,
  OptU64,
  I64,
  OptBool,
  Mode,
  TextList,
  ByteList,
  Record,
  Path,
  PathList
};

// Reads a record argument. `duplicate_key` names a key that some object inside the value
// repeats (nullptr when none); records read from the page refuse such input.
using RecordReader = std::expected<std::any, std::string> (*)(const Json& value, const char* duplicate_key);

struct ArgSpec {
  const char* key;
  ArgKind kind;
  RecordReader reader = nullptr;  // for ArgKind::Record
};

class Args {
 public:
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  std::optional<std::string> opt_text(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
  std::optional<std::uint32_t> opt_u32(std::string_view key) const {
    return get<std::optional<std::uint32_t>>(key);
  }
  std::optional<std::uint64_t> opt_u64(std::string_view key) const {
    return get<std::optional<std::uint64_t>>(key);
  }
  std::int64_t i64(std::string_view key) const { return get<std::int64_t>(key); }
  std::optional<bool> opt_bool(std::string_view key) const { return get<std::optional<bool>>(key); }
  records::ThreadingMode mode(std::string_view key) const { return get<records::ThreadingMode>(key); }
  const std::vector<std::string>& text_list(std::string_view key) const {
    return get<std::vector<std::string>>(key);
  }
  const std::vector<std::uint8_t>& bytes(std::string_view key) const {
    return get<std::vector<std::uint8_t>>(key);
  }
  template <class T>
  const T& record(std::string_view key) const {
    return get<T>(key);
  }
  // Moves a large value out (a byte list, a discovered file list).
  template <class T>
  T take(std::string_view key) {
    return std::move(*std::any_cast<T>(&values_.at(std::string(key))));
  }

  void put(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }

 private:
  template <class T>
  const T& get(std::string_view key) const {
    return *std::any_cast<T>(&values_.at(std::string(key)));
  }
  std::map<std::string, std::any> values_;
};

struct Invocation {
  std::string_view command;
  Args& args;
  core::App& app;
};

using Body = Answer (*)(Invocation& call);

// Each command module binds the bodies it has built.
class Binder {
 public:
  virtual ~Binder() = default;
  virtual void bind(std::string_view name, Body body) = 0;
};

namespace settings {
void bind(Binder& b);
}
namespace history {
void bind(Binder& b);
}
namespace files {
void bind(Binder& b);
}
namespace compression {
void bind(Binder& b);
}
namespace heic_converter {
void bind(Binder& b);
}
namespace metadata {
void bind(Binder& b);
}
namespace upload {
void bind(Binder& b);
}
namespace large_upload {
void bind(Binder& b);
}
namespace download {
void bind(Binder& b);
}
namespace credentials {
void bind(Binder& b);
}
namespace explorer {
void bind(Binder& b);
}

}  // namespace commands
