#pragma once
// An event the native side sends to the page, declared once beside the code that sends it:
// its name and its payload record.
//
//   inline constexpr core::Event<records::LargeUploadOverallProgress> kOverallEvent{"large-upload-overall"};
//   app.emit(kOverallEvent, records::LargeUploadOverallProgress{0, 0, 0, total, "uploading"});
//
// The payload is written by the `to_json(const Payload&)` that argument-dependent lookup finds
// for it: a record described with records/describe.hpp brings describe::to_json into its own
// namespace with a using-declaration, so the page receives its members by name in declared
// order. Each declaration is also listed in the command registry (commands::Registry::event),
// from which the build writes the page's event names and payload types.
#include <concepts>

#include "util/json.hpp"

namespace core {

template <class Payload>
struct Event {
  const char* name;
};

// A payload record: one that has a JSON form.
template <class Payload>
concept EventPayload = requires(const Payload& p) {
  { to_json(p) } -> std::convertible_to<Json>;
};

// The JSON the page receives for `payload`.
template <EventPayload Payload>
Json event_json(const Event<Payload>&, const Payload& payload) {
  return to_json(payload);
}

}  // namespace core
