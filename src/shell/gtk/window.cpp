#include "shell/gtk/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <filesystem>
#include <vector>

#include "shell/app.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/platform.hpp"

namespace quarn::gtk {

namespace {

struct Windows {
  WindowHooks hooks;
  std::function<void()> ending;  // the first sign of the end
  GtkWidget* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  int open = 0;  // top-level windows that are still there
  std::vector<GtkWidget*> popups;
};

Windows& windows() {
  static Windows w;
  return w;
}

void window_gone(GtkWidget*, gpointer) {
  if (--windows().open <= 0) gtk_main_quit();
}

void popup_gone(GtkWidget* widget, gpointer data) {
  auto& list = windows().popups;
  list.erase(std::remove(list.begin(), list.end(), widget), list.end());
  window_gone(widget, data);
}

// Pop-ups belong to the page of the window "main": they close with it, and the program ends.
void main_window_gone(GtkWidget* widget, gpointer data) {
  windows().main_window = nullptr;
  windows().main_view = nullptr;
  std::vector<GtkWidget*> popups = windows().popups;
  for (GtkWidget* w : popups) gtk_widget_destroy(w);
  window_gone(widget, data);
}

const char* request_uri(WebKitURIRequest* request) {
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = request_uri(webkit_navigation_action_get_request(action));
  if (!uri || !windows().hooks.allow_navigation(uri, webkit_navigation_action_is_user_gesture(action))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_popup_ready(WebKitWebView* view, gpointer) {
  // Shown once, in a window of its own, and only while the window "main" is there to own it.
  if (gtk_widget_get_parent(GTK_WIDGET(view)) || !windows().main_window) return;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(props, &geometry);
  gtk_window_set_default_size(GTK_WINDOW(window), geometry.width > 0 ? geometry.width : 800,
                              geometry.height > 0 ? geometry.height : 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  ++windows().open;
  windows().popups.push_back(window);
  g_signal_connect(window, "destroy", G_CALLBACK(popup_gone), nullptr);
  // The view may outlive its window for a moment (the engine holds it); these stop with the window.
  g_signal_connect_object(view, "close", G_CALLBACK(gtk_widget_destroy), window, G_CONNECT_SWAPPED);
  auto follow_title = +[](WebKitWebView* v, GParamSpec*, gpointer w) {
    const char* title = webkit_web_view_get_title(v);
    gtk_window_set_title(GTK_WINDOW(w), title ? title : "");
  };
  follow_title(view, nullptr, window);  // the page may have named itself already
  g_signal_connect_object(view, "notify::title", G_CALLBACK(follow_title), window, GConnectFlags(0));
  gtk_widget_show_all(window);
}

GtkWidget* on_create(WebKitWebView* parent, WebKitNavigationAction* action, gpointer);

// Pop-ups are the web view's own windows, related to it so that the page keeps its opener. The engine
// gives them the opener's content manager whatever view is returned here, so the bridge tells them
// apart by the view a request comes from (the scheme) and by the main view's token (the channel).
GtkWidget* make_popup(WebKitWebView* parent) {
  GtkWidget* view = webkit_web_view_new_with_related_view(parent);
  gtk_widget_set_name(view, "popup");
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  attach_fast_transport(WEBKIT_WEB_VIEW(view));
  return view;
}

GtkWidget* on_create(WebKitWebView* parent, WebKitNavigationAction* action, gpointer) {
  const char* uri = request_uri(webkit_navigation_action_get_request(action));
  if (!uri || !windows().hooks.allow_new_window(uri, webkit_navigation_action_is_user_gesture(action))) return nullptr;
  return make_popup(parent);
}

// The name the server gave (Content-Disposition), else the last segment of the address's path;
// an address that ends in "/" proposes none.
std::string proposed_name(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* given = response ? webkit_uri_response_get_suggested_filename(response) : nullptr;
  if (given && *given) return given;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  if (!parsed) return "";
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  std::string segment = path.substr(path.rfind('/') + 1);
  char* plain = g_uri_unescape_string(segment.c_str(), nullptr);
  std::string out = plain ? plain : "";
  g_free(plain);
  return out;
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  const char* home = g_get_home_dir();
  auto dest = windows().hooks.download_destination(proposed_name(download), home ? home : ".");
  if (!dest) {
    webkit_download_cancel(download);
    return TRUE;
  }
  char* uri = g_filename_to_uri(dest->c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The name was reserved above as an empty file of our own, which the download may replace.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // A crashed page comes back rather than leaving a blank window, but a page that keeps crashing
  // (a fourth time within a minute) is left alone; an occasional crash in a long run is reloaded.
  constexpr gint64 window_us = 60 * G_USEC_PER_SEC;
  constexpr std::size_t most = 3;
  static std::deque<gint64> reloads;
  gint64 now = g_get_monotonic_time();
  while (!reloads.empty() && now - reloads.front() >= window_us) reloads.pop_front();
  if (reloads.size() >= most) return;
  reloads.push_back(now);
  webkit_web_view_reload(view);
}

// The web view keeps its data (cookies above all, so that a sign-in lasts) in the application's
// own local data folder, and its cache in the user's cache folder.
WebKitWebContext* make_context(App& app, const std::string& id) {
  namespace fs = std::filesystem;
  auto local = app.platform->known_folder(KnownFolder::local_data);
  fs::path data = (local ? *local : fs::path(g_get_user_data_dir())) / id / "webview";
  fs::path cache = fs::path(g_get_user_cache_dir()) / id / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);
  return context;
}

std::optional<std::string> build_main(App& app, const MainWindowSettings& s) {
  Windows& w = windows();
  w.hooks = s.hooks;
  WebKitWebContext* context = make_context(app, s.identifier);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  start_bridge(app, s.hooks, make_invoke_key());
  install_scheme(context);
  install_fast_transport(context);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_page_bridge(manager);
  // Pop-ups share this content manager (the engine gives related views their opener's), so the page
  // scripts stay out of a document whose opener is another window. window.open(…, '_self') makes a
  // window its own opener, and the window "main" keeps its scripts then.
  for (const auto& text : s.page_scripts) {
    std::string guarded = "if (!window.opener || window.opener === window) {\n" + text + "\n}";
    WebKitUserScript* script = webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, "settings", settings, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  if (!view) return "the web view could not be created";
  gtk_widget_set_name(view, s.label.c_str());
  gtk_widget_set_size_request(view, s.min_width, s.min_height);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);
  attach_fast_transport(WEBKIT_WEB_VIEW(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     note_committed(v);
                     arm_channel(v);
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return "the window could not be created";
  gtk_widget_set_name(window, s.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
  gtk_container_add(GTK_CONTAINER(window), view);
  w.main_window = window;
  w.main_view = WEBKIT_WEB_VIEW(view);
  ++w.open;
  g_signal_connect(window, "destroy", G_CALLBACK(main_window_gone), nullptr);
  // Asked to close: the program's end begins here, while the window is still there.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     if (windows().ending) windows().ending();
                     return FALSE;
                   }),
                   nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), s.url.c_str());
  gtk_widget_show_all(window);
  return std::nullopt;
}

// Every operation looks the window up again on the main thread: it may have closed meanwhile. On
// the main thread it acts at once, so that what a caller there hands to the page reaches it before
// a close request that is already waiting.
void with_window(std::function<void(GtkWindow*, WebKitWebView*)> fn) {
  auto act = [fn = std::move(fn)] {
    if (windows().main_window && windows().main_view) fn(GTK_WINDOW(windows().main_window), windows().main_view);
  };
  if (on_main_thread()) act();
  else post_to_main(std::move(act));
}

// A startup id of the form "…_TIME<n>" carries the time of the user's action that started the
// second start; without one the window server's current time stands in.
guint32 token_time(const std::string& token) {
  const std::size_t at = token.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  guint64 value = 0;
  const char* digits = token.c_str() + at + 5;
  if (!*digits) return GDK_CURRENT_TIME;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return GDK_CURRENT_TIME;
    value = value * 10 + static_cast<guint64>(*p - '0');
    if (value > G_MAXUINT32) return GDK_CURRENT_TIME;
  }
  return static_cast<guint32>(value);
}

// The token goes to the window as its startup id (on Wayland the activation token, on X11 the
// startup notification with its time), then the window is presented with that time.
void present_with_token(GtkWindow* w, const std::string& token) {
  gtk_window_set_startup_id(w, token.c_str());
  gtk_window_present_with_time(w, token_time(token));
}

WindowHandle make_handle() {
  WindowHandle h;
  h.unminimize = [] { with_window([](GtkWindow* w, WebKitWebView*) { gtk_window_deiconify(w); }); };
  h.show = [] { with_window([](GtkWindow* w, WebKitWebView*) { gtk_widget_show(GTK_WIDGET(w)); }); };
  h.focus = [] { with_window([](GtkWindow* w, WebKitWebView*) { gtk_window_present(w); }); };
  h.focus_with_token = [](std::string token) {
    with_window([token = std::move(token)](GtkWindow* w, WebKitWebView*) { present_with_token(w, token); });
  };
  h.eval_script = [](std::string script) {
    with_window([script = std::move(script)](GtkWindow*, WebKitWebView* v) {
      webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  };
  h.title = [] {
    return run_on_main<std::string>([] {
      if (!windows().main_window) return std::string();
      const char* t = gtk_window_get_title(GTK_WINDOW(windows().main_window));
      return std::string(t ? t : "");
    });
  };
  h.set_title = [](std::string title) {
    with_window([title = std::move(title)](GtkWindow* w, WebKitWebView*) { gtk_window_set_title(w, title.c_str()); });
  };
  return h;
}

// The window "main" counts only while every web view in it bears its label.
bool main_window_present() {
  Windows& w = windows();
  if (!w.main_window || !w.main_view) return false;
  const char* label = gtk_widget_get_name(w.main_window);
  if (gtk_widget_get_toplevel(GTK_WIDGET(w.main_view)) != w.main_window) return false;
  bool all = true;
  std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget) && g_strcmp0(gtk_widget_get_name(widget), label) != 0) all = false;
    if (GTK_IS_CONTAINER(widget))
      gtk_container_foreach(
          GTK_CONTAINER(widget), [](GtkWidget* child, gpointer f) { (*static_cast<std::function<void(GtkWidget*)>*>(f))(child); },
          &visit);
  };
  visit(w.main_window);
  return all;
}

}  // namespace

WebKitWebView* main_view() { return windows().main_view; }

std::string view_label(WebKitWebView* view) {
  if (view && view == windows().main_view) return gtk_widget_get_name(GTK_WIDGET(view));
  return "";
}

WindowService make_window_service() {
  WindowService s;
  s.build_main = build_main;
  s.find_main = []() -> std::optional<WindowHandle> {
    if (!run_on_main<bool>(main_window_present)) return std::nullopt;
    return make_handle();
  };
  return s;
}

void set_default_icon(std::span<const std::uint8_t> png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

namespace {
// Being told to end (a logout, kill, a terminal's interrupt or hang-up) ends the loop as closing the
// last window does, and the program's exit steps run.
gboolean on_end_signal(gpointer) {
  if (windows().ending) windows().ending();
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// Once the loop has ended only the exit steps remain: a further signal ends the process at once
// (children bound to it die with it).
void let_signals_end_the_process() {
  struct sigaction ends {};
  ends.sa_handler = SIG_DFL;
  sigemptyset(&ends.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &ends, nullptr);
}

// No turn of the loop will draw or close a window again: whatever is still shown leaves the screen.
void leave_the_screen() {
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) gtk_widget_hide(GTK_WIDGET(l->data));
  g_list_free(tops);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
}
}  // namespace

void run_loop(std::function<void()> ending) {
  windows().ending = std::move(ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, nullptr);
  gtk_main();
  let_signals_end_the_process();
  leave_the_screen();
}

bool init(int& argc, char**& argv, const std::string& app_id) {
  // The program name (the X11 window class's first half, the Wayland application id) before GTK reads
  // it; the class's second half after, since opening the display sets it from the name, capitalised.
  if (!app_id.empty()) g_set_prgname(app_id.c_str());
  if (!gtk_init_check(&argc, &argv)) return false;
  if (!app_id.empty()) gdk_set_program_class(app_id.c_str());
  return true;
}

}  // namespace quarn::gtk
