#include "shell/gtk/navigation.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "shell/gtk/host.hpp"
#include "shell/permissions.hpp"

namespace shell::gtk {
namespace {

bool is_external_link(std::string_view uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

void hand_to_opener(const std::string& uri) {
  const auto& scopes = host().context->permissions.global_scopes;
  auto it = scopes.find("opener");
  if (it == scopes.end() || !url_in_scope(it->second, uri)) {
    core::log::warn(kWindowLog, "Not allowed to open url {}", uri);
    return;
  }
  core::Launcher* launcher = host().app->launcher();
  if (!launcher) return;
  if (auto r = launcher->open_url(uri); !r)
    core::log::warn(kWindowLog, "Failed to open url {}: {}", uri, r.error());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // default handling
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_c ? uri_c : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_our_page(uri.c_str()) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Every other origin stays out of the web view; a link the user clicked to a web, mail
  // or telephone address goes to the desktop's default handler instead.
  if (is_external_link(uri) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    hand_to_opener(uri);
  } else {
    core::log::warn(kWindowLog, "Refused navigation to {}", uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The web view's own menu offers what a browser does (Back, Forward, Stop, Reload, open or
// save a link or image). A desktop program's menu holds only what fits the element: Copy
// for selected text, Cut, Copy and Paste in a field; elsewhere no menu opens at all.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuItem*> drop;
  std::string kept;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    const auto action = webkit_context_menu_item_get_stock_action(item);
    if (const char* name = kept_menu_action(action)) {
      if (!kept.empty()) kept += ", ";
      kept += name;
    } else {
      drop.push_back(item);
    }
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  if (kept.empty()) {
    core::log::debug(kWindowLog, "Context menu: nothing fits here, none shown");
    return TRUE;  // handled: no menu
  }
  core::log::debug(kWindowLog, "Context menu: {}", kept);
  return FALSE;
}

// Keys and mouse buttons that browsers bind to moving through the history or reloading. The
// page moves only by its own routes: a Reload mid-run would drop the page's state of the
// jobs that run natively.
bool is_history_key(const GdkEventKey* e) {
  const auto mods = e->state & gtk_accelerator_get_default_mod_mask();
  switch (e->keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
    case GDK_KEY_Stop:
      return true;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return (mods & GDK_CONTROL_MASK) != 0;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
    case GDK_KEY_Home:
      return mods == GDK_MOD1_MASK;
    default:
      return false;
  }
}

gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer) {
  if (!is_history_key(e)) return FALSE;
  core::log::debug(kWindowLog, "Key {} left to the page: no reload or history move", gdk_keyval_name(e->keyval));
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer) {
  return e->button == 8 || e->button == 9;  // the mouse's back and forward buttons
}

// The page draws its own tooltips; the web view's would show beside them.
gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

}  // namespace

const char* kept_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "Cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "Copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "Paste";
    default: return nullptr;
  }
}

void guard_navigation(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
}

}  // namespace shell::gtk
