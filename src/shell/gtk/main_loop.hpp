#pragma once
// Hands work to the GTK main loop. GTK and WebKit objects are touched only on the main
// thread; pool threads post their results here.
#include <glib-object.h>

#include <functional>
#include <memory>
#include <utility>

namespace shell::gtk {

// Runs `fn` on the main loop: at once when called on the main thread while it owns the
// loop, otherwise queued in order of posting.
inline void run_on_main(std::function<void()> fn) {
  using Fn = std::function<void()>;
  auto boxed = std::make_unique<Fn>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed.release(), [](gpointer p) { std::unique_ptr<Fn> reclaim(static_cast<Fn*>(p)); });
}

inline bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Owns one reference (or one allocation) of a GLib value and drops it with `Free` when
// dropped itself, as g_autoptr and g_autofree do: GOwned<GBytes, g_bytes_unref>,
// GOwned<gchar, g_free>, GOwned<GInputStream> (a GObject, g_object_unref).
template <class T, auto Free = g_object_unref>
class GOwned {
 public:
  GOwned() = default;
  explicit GOwned(T* adopt) : p_(adopt) {}
  GOwned(GOwned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GOwned& operator=(GOwned&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GOwned(const GOwned&) = delete;
  GOwned& operator=(const GOwned&) = delete;
  ~GOwned() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) Free(std::exchange(p_, nullptr));
  }

 private:
  T* p_ = nullptr;
};

}  // namespace shell::gtk
