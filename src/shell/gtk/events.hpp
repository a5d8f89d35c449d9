#pragma once
// Events from native code to the page: each is posted to the main loop and handed to the
// page's listeners in every window that shows our page.
#include <expected>
#include <string>

#include "core/app.hpp"

namespace shell::gtk {

class WebViewEventSink final : public core::EventSink {
 public:
  std::expected<void, std::string> emit(const std::string& event, const Json& payload) override;
};

}  // namespace shell::gtk
