#pragma once
// Puts the process in the de_DE.UTF-8 locale (a decimal comma) for the guard's lifetime, as
// the window's GTK start does from LANG: number texts made or read through the C library
// then use a comma. scripts/setup generates the locale.
#include <clocale>
#include <string>

namespace testing_support {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale() {
    if (const char* was = std::setlocale(LC_ALL, nullptr)) before_ = was;
    ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr &&
          std::string(std::localeconv()->decimal_point) == ",";
  }
  ~DecimalCommaLocale() { std::setlocale(LC_ALL, before_.c_str()); }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // Whether the locale is in force (false when it is not generated on this machine).
  bool ok() const { return ok_; }
  static constexpr const char* kMissing =
      "the de_DE.UTF-8 locale is not generated (scripts/setup generates it)";

 private:
  std::string before_ = "C";
  bool ok_ = false;
};

}  // namespace testing_support
