/*
 * Assembles the start-up context in two layers: build_generated_context fills an asset table from
 * the embedded data, then make_context parses the configuration and capability texts and attaches
 * the table. Errors leave as exceptions, so the caller receives either a whole context or none.
 */
#include "shell/context.hpp"

#include <stdexcept>

#include "shell/generated.hpp"

namespace shell {
namespace {

// Replaces "{name}" with the configured host of that name.
std::string substitute(std::string source, const Json& hosts) {
  if (source.size() > 2 && source.front() == '{' && source.back() == '}') {
    auto name = source.substr(1, source.size() - 2);
    // The contains test must come first, because indexing a const object with an absent key is
    // undefined.
    if (!hosts.contains(name) || !hosts[name].is_string())
      throw std::runtime_error("configuration: unknown host " + name);
    return hosts[name].get<std::string>();
  }
  return source;
}

}  // namespace

Context make_context(std::string_view app_config, const std::vector<std::string_view>& capabilities,
                     std::shared_ptr<const AssetTable> assets) {
  Json cfg = Json::parse(app_config);  // throws on malformed text
  Context c;
  c.product_name = cfg.at("productName").get<std::string>();
  c.version = cfg.at("version").get<std::string>();
  c.identifier = cfg.at("identifier").get<std::string>();
  const Json hosts = cfg.value("hosts", Json::object());
  for (const auto& w : cfg.at("windows")) {
    WindowConfig win;
    // An absent key keeps the default from WindowConfig, while a present one of an unconvertible
    // type throws.
    win.label = w.value("label", win.label);
    win.url = w.value("url", win.url);
    win.title = w.value("title", win.title);
    win.width = w.value("width", win.width);
    win.height = w.value("height", win.height);
    win.center = w.value("center", win.center);
    win.resizable = w.value("resizable", win.resizable);
    win.incognito = w.value("incognito", win.incognito);
    win.drag_drop_enabled = w.value("dragDropEnabled", win.drag_drop_enabled);
    win.zoom_hotkeys_enabled = w.value("zoomHotkeysEnabled", win.zoom_hotkeys_enabled);
    c.windows.push_back(std::move(win));
  }
  // A missing "windows" key has already thrown in at(); this catches an empty list.
  if (c.windows.empty()) throw std::runtime_error("configuration: no window");
  for (const auto& [name, sources] : cfg.at("security").at("csp").items()) {
    std::vector<std::string> list;
    for (const auto& s : sources) list.push_back(substitute(s.get<std::string>(), hosts));
    c.csp.emplace_back(name, std::move(list));
  }
  for (auto text : capabilities) add_capability(c.permissions, Json::parse(text));
  c.assets = std::move(assets);
  return c;
}

Context build_generated_context() {
  // The table is filled while still mutable, since the context holds it as a pointer to const.
  auto table = std::make_shared<AssetTable>();
  for (const auto& f : generated::files()) table->add_compressed(std::string(f.key), {f.data, f.size});
  table->set_global_hashes(
      {generated::global_script_hashes().begin(), generated::global_script_hashes().end()});
  for (const auto& d : generated::document_script_hashes())
    table->set_document_hashes(std::string(d.key), {d.hashes.begin(), d.hashes.end()});
  // This key is the last fallback of serve_asset, so without it unmatched paths would get an error
  // instead of the page.
  if (!table->contains("/index.html")) throw std::runtime_error("the page has no /index.html");
  std::vector<std::string_view> caps(generated::capability_json().begin(),
                                     generated::capability_json().end());
  Context c = make_context(generated::app_config_json(), caps, std::move(table));
  const auto icon = generated::window_icon();
  c.default_window_icon = {icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  return c;
}

}  // namespace shell
