#include "shell/gtk/navigation.hpp"

#include <string>
#include <string_view>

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

}  // namespace

void guard_navigation(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace shell::gtk
