#pragma once
// Hands work to the GTK main loop. GTK and WebKit objects are touched only on the main
// thread; pool threads post their results here.
#include <glib.h>

#include <functional>
#include <memory>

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

// Owns one reference of a GObject.
template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* adopt) : p(adopt) {}
  GObjectPtr(const GObjectPtr& o) : p(o.p) {
    if (p) g_object_ref(p);
  }
  GObjectPtr& operator=(const GObjectPtr& o) {
    if (this != &o) {
      if (o.p) g_object_ref(o.p);
      if (p) g_object_unref(p);
      p = o.p;
    }
    return *this;
  }
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
};

}  // namespace shell::gtk
