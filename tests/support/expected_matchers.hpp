#pragma once
// Matchers for std::expected results that show what a failed expectation was given:
//   EXPECT_THAT(r, IsOk());                    on failure prints the error
//   EXPECT_THAT(r, IsErr("Path does not exist: /x"));  on failure prints the value or the other error
// The error is shown as text: a string as it is, an error record by its `message`.
#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>

namespace testing_support {

template <class E>
std::string error_text(const E& e) {
  if constexpr (requires { std::string(e.message); })
    return e.message;
  else
    return std::string(e);
}

MATCHER(IsOk, negation ? "is an error" : "is a success") {
  if (arg.has_value()) return true;
  *result_listener << "failed with: " << testing_support::error_text(arg.error());
  return false;
}

MATCHER_P(IsErr, text,
          std::string(negation ? "is not the error " : "is the error ") + ::testing::PrintToString(text)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  return testing_support::error_text(arg.error()) == std::string(text);
}

}  // namespace testing_support

// Prints a std::expected as "(value)" or "(error: text)" instead of its bytes.
namespace testing::internal {
template <class T, class E>
class UniversalPrinter<std::expected<T, E>> {
 public:
  static void Print(const std::expected<T, E>& r, std::ostream* os) {
    if (!r.has_value()) {
      *os << "(error: " << testing_support::error_text(r.error()) << ")";
    } else if constexpr (std::is_void_v<T>) {
      *os << "(success)";
    } else if constexpr (requires { *os << *r; }) {
      *os << "(" << *r << ")";
    } else {
      *os << "(";
      UniversalPrint(*r, os);
      *os << ")";
    }
  }
};
}  // namespace testing::internal
