// The window, its web view, the custom scheme that serves the embedded page, and the page's bridge.

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "app_info.hpp"
#include "dispatch/args.hpp"
#include "embedded.hpp"
#include "gtk_shell.hpp"
#include "shell/shell.hpp"
#include "services/shell_calls.hpp"
#include "ui_settings/themes.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/game/paths.hpp"

namespace zarvo_app::shell {

namespace {

constexpr const char* scheme = "zarvo";
constexpr const char* handler_name = "zarvo";

// What one thread hands another through a library the race detector does not see into; nothing in other builds.
void handed_over([[maybe_unused]] void* what) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(what);
#endif
}
void taken_over([[maybe_unused]] void* what) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(what);
#endif
}

template <class Json>
std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- the application handle the command bodies see -------------------------------------------------------------

class GtkWindowHandle : public Window {
 public:
  explicit GtkWindowHandle(std::shared_ptr<Widgets> widgets) : widgets_(std::move(widgets)) {}

  void minimize() override {
    post([](Widgets& w) { gtk_window_iconify(w.window); });
  }
  void unminimize() override {
    post([](Widgets& w) { gtk_window_deiconify(w.window); });
  }
  void toggle_maximize() override {
    post([](Widgets& w) {
      if (gtk_window_is_maximized(w.window)) {
        gtk_window_unmaximize(w.window);
      } else {
        gtk_window_maximize(w.window);
      }
    });
  }
  void show() override {
    post([](Widgets& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
  }
  void hide() override {
    post([](Widgets& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }
  void set_focus() override {
    post([](Widgets& w) { gtk_window_present(w.window); });
  }
  void close() override {
    post([](Widgets& w) { gtk_window_close(w.window); });
  }
  void start_dragging() override {
    post([](Widgets& w) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      if (!pointer) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w.window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    });
  }
  void set_zoom(double factor) override {
    post([factor](Widgets& w) {
      if (w.view && factor > 0) webkit_web_view_set_zoom_level(w.view, factor);
    });
  }

 private:
  template <class F>
  void post(F action) {
    if (widgets_->loop_ended) throw zarvo_core::Error("the event loop has ended");
    on_main([widgets = widgets_, action] {
      if (widgets->window) action(*widgets);
    });
  }

  std::shared_ptr<Widgets> widgets_;
};

class GtkAppHandle : public AppHandle {
 public:
  GtkAppHandle(std::shared_ptr<Widgets> widgets, std::unique_ptr<Dialogs> dialogs, std::shared_ptr<Updater> updater,
               std::unique_ptr<Notifications> notifications)
      : widgets_(std::move(widgets)),
        dialogs_(std::move(dialogs)),
        updater_(std::move(updater)),
        notifications_(std::move(notifications)) {}

  void emit(const std::string& event, const nlohmann::json& payload) override {
    if (widgets_->loop_ended) return;
    std::string script = "window.__zarvoEvent && window.__zarvoEvent(" + to_json_text(nlohmann::json(event)) + ", " +
                         to_json_text(payload) + ");";
    on_main([widgets = widgets_, script = std::move(script)] {
      if (!widgets->view) return;
      webkit_web_view_evaluate_javascript(widgets->view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // One script for the whole batch, and the next one only once the page has run it: a server flooding its
  // console costs the window one evaluation per round trip, not one per line.
  void emit_batch(const std::string& event, std::vector<nlohmann::json> payloads,
                  std::function<void()> delivered) override {
    if (widgets_->loop_ended) return delivered();
    std::string script = "(function (name, payloads) { if (window.__zarvoEvent) for (const p of payloads) "
                         "window.__zarvoEvent(name, p); })(" +
                         to_json_text(nlohmann::json(event)) + ", " + to_json_text(nlohmann::json(std::move(payloads))) +
                         ");";
    on_main([widgets = widgets_, script = std::move(script), delivered = std::move(delivered)]() mutable {
      if (!widgets->view) return delivered();
      using Done = std::function<void()>;
      auto boxed = std::make_unique<Done>(std::move(delivered));
      webkit_web_view_evaluate_javascript(
          widgets->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
              g_object_unref(value);
            }
            if (error) g_error_free(error);
            (*done)();
          },
          boxed.release());
    });
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    if (label != app_info::main_window.label || !widgets_->window_alive) return nullptr;
    return std::make_shared<GtkWindowHandle>(widgets_);
  }

  Dialogs* dialogs() override { return dialogs_.get(); }
  Updater* updater() override { return updater_.get(); }
  Notifications* notifications() override { return notifications_.get(); }

 private:
  std::shared_ptr<Widgets> widgets_;
  std::unique_ptr<Dialogs> dialogs_;
  std::shared_ptr<Updater> updater_;
  std::unique_ptr<Notifications> notifications_;
};

// ---- answering the page -------------------------------------------------------------------------------------

// A script message waiting for its answer. Released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

Reply reply_to_page(std::shared_ptr<Widgets> widgets, JSCValue* message, WebKitScriptMessageReply* message_reply) {
  auto pending = std::make_shared<PendingReply>(message_reply, jsc_value_get_context(message));
  return Reply([pending, widgets](Answer answer) mutable {
    // The result's text goes into the envelope as it is: a written result is never made a tree again.
    std::string text =
        answer.ok ? R"({"ok":true,"value":)" + take_result_text(answer) + "}"
                  : to_json_text(nlohmann::ordered_json{{"ok", false}, {"error", std::move(answer.error)}});
    on_main([pending = std::move(pending), widgets = std::move(widgets), text = std::move(text)] {
      if (!widgets->view) return;
      JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    });
  });
}

}  // namespace

// ---- the parts of the application ------------------------------------------------------------------------------

struct Builder::Parts {
  bool dialogs = false;
  std::shared_ptr<Updater> updater;
  bool notifications = false;
  std::function<void(const std::shared_ptr<AppHandle>&)> setup;
  std::shared_ptr<const Dispatcher> dispatcher;
};

struct Application::Impl {
  app_info::WindowConfig config;
  std::function<void(const std::shared_ptr<AppHandle>&)> setup;
  std::shared_ptr<const Dispatcher> dispatcher;
  std::shared_ptr<Widgets> widgets = std::make_shared<Widgets>();
  std::shared_ptr<GtkAppHandle> app;
  std::unique_ptr<WebKitWebContext, GObjectUnref> context;
  std::unique_ptr<WebKitUserContentManager, GObjectUnref> content;
  // The ground colour of the user's theme ("#rrggbb"): the window and the view show it until the page paints.
  std::string ground{ui_settings::default_ground};
  // The page's language ("en", "de"), which the engine's remaining menu entries follow.
  std::string page_language{"en"};
  void create_window();
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
#ifdef ZARVO_SMOKE_HOOKS
  void watch_smoke_input();
  // With ZARVO_SMOKE_HOLD_PAGE set, the page's requests wait until SIGUSR2, so the smoke test can look at the
  // window before anything of the page is drawn. Never SIGUSR1: the engine's collector suspends its threads with
  // it, and a handler of ours on it freezes the page within minutes.
  bool hold_page = false;
  std::vector<std::unique_ptr<WebKitURISchemeRequest, GObjectUnref>> held_requests;
  void release_page();
#endif
};

void on_main(std::function<void()> task) {
  using Task = std::function<void()>;
  auto boxed = std::make_unique<Task>(std::move(task));
  // The task crosses threads through GLib's queue, whose locks a race detector cannot see inside the
  // uninstrumented library: under ThreadSanitizer the hand-over is told to it.
  handed_over(boxed.get());
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taken_over(data);
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed.release(), [](gpointer data) { std::unique_ptr<Task> owned(static_cast<Task*>(data)); });
}

namespace {

void answer_page_request(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = std::string(app_info::main_window.page);
  std::optional<std::string> data;
  if (zarvo_core::paths::is_plain_relative_path(path)) data = embedded::page_file(path);
  if (!data) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(data->size());
  GBytes* bytes = g_bytes_new(data->data(), data->size());
  std::unique_ptr<GInputStream, GObjectUnref> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  std::unique_ptr<WebKitURISchemeResponse, GObjectUnref> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(embedded::mime_type(path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_page_file(WebKitURISchemeRequest* request, [[maybe_unused]] gpointer data) {
#ifdef ZARVO_SMOKE_HOOKS
  auto* impl = static_cast<Application::Impl*>(data);
  if (impl->hold_page) {
    impl->held_requests.emplace_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    std::fprintf(stderr, "smoke: page held\n");
    return;
  }
#endif
  answer_page_request(request);
}

// The page stays on the embedded scheme; links elsewhere go through open_url.
gboolean keep_navigation_inside(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (target.rfind(std::string(scheme) + ":", 0) == 0 || target == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<Application::Impl*>(data)->handle_message(value, reply);
  return TRUE;
}

// The page decides dark or light for the "system" theme through prefers-color-scheme, which the web view takes
// from GTK's dark preference or a dark variant of the GTK theme.
bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return true;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  const std::string name = theme_name ? theme_name : "";
  g_free(theme_name);
  const auto ends_with = [&](std::string_view tail) { return name.size() >= tail.size() && name.ends_with(tail); };
  return prefer_dark || ends_with("-dark") || ends_with("-Dark") || ends_with(":dark");
}

// Read before the window exists, so its first frame is already in the theme's colour. Nothing here may keep
// the window from opening: any failure gives the default ground.
std::string first_frame_ground() {
  try {
    return ui_settings::ground_color(app_info::config_dir(), desktop_prefers_dark());
  } catch (...) {
    return std::string(ui_settings::default_ground);
  }
}

// ---- the engine's own menu ------------------------------------------------------------------------------------

// The page draws every menu it has; of the engine's menu only a text field's editing entries stay, and Copy on text
// selected outside a field (a log, a console, a path), in the page's language. Everything else (Back, Reload,
// Inspect, the empty parts of a view) shows no menu at all.
struct EditEntry {
  WebKitContextMenuAction action;
  const char* english;
  const char* german;
};
constexpr std::array<EditEntry, 5> edit_entries{{
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Cut", "Ausschneiden"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Copy", "Kopieren"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Paste", "Einfügen"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "Paste as plain text", "Als reinen Text einfügen"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "Select all", "Alles auswählen"},
}};

const EditEntry* edit_entry(WebKitContextMenuAction action) {
  for (const auto& entry : edit_entries) {
    if (entry.action == action) return &entry;
  }
  return nullptr;
}

// The page tells its language (the document's lang attribute) from a world of its own, so the page's scripts see
// nothing of it.
constexpr const char* shell_world = "zarvo-shell";
constexpr const char* language_handler = "zarvoLanguage";
constexpr const char* language_script = R"JS((() => {
  let told = null;
  const tell = () => {
    const lang = document.documentElement ? document.documentElement.lang : '';
    if (lang === told) return;
    told = lang;
    window.webkit.messageHandlers.zarvoLanguage.postMessage(lang);
  };
  new MutationObserver(tell).observe(document, { attributes: true, attributeFilter: ['lang'], subtree: true });
  document.addEventListener('DOMContentLoaded', tell);
})();)JS";

gboolean on_page_language(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  std::unique_ptr<char, GFree> text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  *static_cast<std::string*>(data) = text ? text.get() : "";
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

// The smoke program tells what the engine's menu will show: each entry's label, "(off)" for a disabled one.
void print_menu_for_smoke([[maybe_unused]] WebKitContextMenu* menu) {
#ifdef ZARVO_SMOKE_HOOKS
  std::string labels;
  for (GList* item = menu ? webkit_context_menu_get_items(menu) : nullptr; item; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    if (webkit_context_menu_item_is_separator(entry)) continue;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* shown = webkit_context_menu_item_get_action(entry);
    const char* label = shown ? gtk_action_get_label(shown) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    GAction* action = webkit_context_menu_item_get_gaction(entry);
    if (!labels.empty()) labels += "|";
    labels += label ? label : "?";
    if (action && !g_action_get_enabled(action)) labels += "(off)";
  }
  std::fprintf(stderr, "smoke: engine menu %s\n", labels.empty() ? "none" : labels.c_str());
#endif
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  if (!editable && !webkit_hit_test_result_context_is_selection(hit)) {
    print_menu_for_smoke(nullptr);
    return TRUE;
  }
  const bool german = static_cast<const std::string*>(data)->rfind("de", 0) == 0;
  std::vector<std::pair<const EditEntry*, bool>> kept;
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    if (webkit_context_menu_item_is_separator(entry)) continue;
    const EditEntry* known = edit_entry(webkit_context_menu_item_get_stock_action(entry));
    if (known && (editable || known->action == WEBKIT_CONTEXT_MENU_ACTION_COPY)) {
      GAction* action = webkit_context_menu_item_get_gaction(entry);
      kept.emplace_back(known, !action || g_action_get_enabled(action));
    }
  }
  webkit_context_menu_remove_all(menu);
  for (const auto& [known, enabled] : kept) {
    if (known->action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL && webkit_context_menu_get_n_items(menu) > 0) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    }
    WebKitContextMenuItem* relabelled =
        webkit_context_menu_item_new_from_stock_action_with_label(known->action, german ? known->german : known->english);
    GAction* action = webkit_context_menu_item_get_gaction(relabelled);
    if (G_IS_SIMPLE_ACTION(action)) g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled ? TRUE : FALSE);
    webkit_context_menu_append(menu, relabelled);
  }
  print_menu_for_smoke(menu);
  return kept.empty() ? TRUE : FALSE;
}

// ---- ending on a stop signal --------------------------------------------------------------------------------

// A logout's SIGTERM, a terminal's SIGINT or SIGHUP end the program as its close button does: the event loop
// ends, the exit steps run and the status is 0. The exit is bounded from the signal on, whatever the main thread
// is doing: the handler itself arms an alarm, and past the bound the process ends at once with status 1. The exit
// handler's own work fits inside the bound (the hosted servers get 30 s to save and stop).
constexpr unsigned default_exit_bound_seconds = 45;
unsigned exit_bound_seconds = default_exit_bound_seconds;
int stop_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
  const int saved = errno;
  if (!stop_requested) {
    stop_requested = 1;
    alarm(exit_bound_seconds);
  }
  const char byte = 1;
  [[maybe_unused]] const auto written = write(stop_pipe[1], &byte, 1);
  errno = saved;
}

void on_exit_overdue(int) {
  static constexpr char text[] = "Zarvo did not end in time after a stop signal and ends now\n";
  [[maybe_unused]] const auto written = write(STDERR_FILENO, text, sizeof text - 1);
  _exit(1);
}

gboolean on_stop_requested(gint fd, GIOCondition, gpointer data) {
  char drained[64];
  while (read(fd, drained, sizeof drained) > 0) {
  }
#ifdef ZARVO_SMOKE_HOOKS
  // A main thread that never comes back from the teardown, for the test of the bound.
  if (std::getenv("ZARVO_SMOKE_HANG_ON_STOP")) {
    std::fprintf(stderr, "smoke: hanging on stop\n");
    for (;;) pause();
  }
#endif
  // The window goes at once; the web view is left to the process's end rather than torn down under the page.
  auto* widgets = static_cast<Widgets*>(data);
  if (widgets->window) gtk_widget_hide(GTK_WIDGET(widgets->window));
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void end_on_stop_signals(Widgets* widgets) {
#ifdef ZARVO_SMOKE_HOOKS
  if (const char* bound = std::getenv("ZARVO_SMOKE_EXIT_BOUND")) exit_bound_seconds = std::strtoul(bound, nullptr, 10);
#endif
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "stop signals stay at their defaults: %s\n", std::strerror(errno));
    return;
  }
  g_unix_fd_add(stop_pipe[0], G_IO_IN, on_stop_requested, widgets);
  struct sigaction overdue{};
  overdue.sa_handler = on_exit_overdue;
  sigemptyset(&overdue.sa_mask);
  sigaction(SIGALRM, &overdue, nullptr);
  struct sigaction stop{};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  for (const int stop_signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(stop_signal, &stop, nullptr);
}

#ifdef ZARVO_SMOKE_HOOKS
// The window smoke test's hooks, built only into its own test program (zarvo-smoke), never into zarvo: the page
// loading, the window's state, and page code read from standard input.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) std::fprintf(stderr, "smoke: page loaded %s\n", webkit_web_view_get_uri(view));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "smoke: page failed %s: %s\n", uri, error ? error->message : "");
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  const auto state = event->new_window_state;
  std::fprintf(stderr, "smoke: window state maximized=%d iconified=%d\n", (state & GDK_WINDOW_STATE_MAXIMIZED) ? 1 : 0,
               (state & GDK_WINDOW_STATE_ICONIFIED) ? 1 : 0);
  return FALSE;
}
#endif

}  // namespace

void Application::Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* message_reply) {
  Reply reply = reply_to_page(widgets, value, message_reply);
  std::unique_ptr<char, GFree> text(jsc_value_to_string(value));
  nlohmann::json message;
  try {
    message = parse_arguments(text ? text.get() : "");
  } catch (const CommandError& e) {
    reply.reject(e.what());
    return;
  }
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string() ||
      !message.contains("name") || !message["name"].is_string()) {
    reply.reject("malformed bridge message");
    return;
  }
  const std::string kind = message["kind"];
  std::string name = message["name"];
  nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
  if (kind == "invoke") {
    dispatcher->invoke(std::move(name), std::move(args), reply);
  } else if (kind == "shell") {
    serve_shell_call(*app, name, args, reply);
  } else {
    reply.reject("malformed bridge message");
  }
}

void Application::Impl::create_window() {
  GtkWidget* window_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_widget);
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, config.decorated ? TRUE : FALSE);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_role(window, std::string(config.label).c_str());
  GdkRGBA ground_rgba{};
  if (!gdk_rgba_parse(&ground_rgba, ground.c_str())) {
    gdk_rgba_parse(&ground_rgba, std::string(ui_settings::default_ground).c_str());
  }
  std::unique_ptr<GtkCssProvider, GObjectUnref> window_css(gtk_css_provider_new());
  const std::string window_rule = "window { background-color: " + ground + "; }";
  if (gtk_css_provider_load_from_data(window_css.get(), window_rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_widget), GTK_STYLE_PROVIDER(window_css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                              content.get(), nullptr));
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  webkit_web_view_set_background_color(view, &ground_rgba);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(keep_navigation_inside), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &page_language);
#ifdef ZARVO_SMOKE_HOOKS
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(window_widget, "window-state-event", G_CALLBACK(on_window_state), nullptr);
#endif

  gtk_container_add(GTK_CONTAINER(window), view_widget);
  widgets->window = window;
  widgets->view = view;
  widgets->window_alive = true;
  // Closing the window ends the program as a stop signal does: the window goes at once and the web view is left
  // to the process's end. Tearing the view down first only costs time, and leaves WebKit's own blocks of the
  // page behind in a cycle the leak check takes for a leak.
  g_signal_connect(window_widget, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) {
                     static_cast<Widgets*>(data)->window_alive = false;
                     gtk_widget_hide(widget);
                     gtk_main_quit();
                     return gboolean{TRUE};
                   }),
                   widgets.get());
  g_signal_connect(window_widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<Widgets*>(data);
                     w->window_alive = false;
                     w->window = nullptr;
                     w->view = nullptr;
                     gtk_main_quit();
                   }),
                   widgets.get());

  const std::string uri = std::string(scheme) + "://app/" + std::string(config.page);
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window_widget);
  gtk_window_present(window);
}

#ifdef ZARVO_SMOKE_HOOKS
void Application::Impl::release_page() {
  hold_page = false;
  auto requests = std::move(held_requests);
  held_requests.clear();
  for (const auto& request : requests) answer_page_request(request.get());
}

// Each line on standard input is the body of an async function run in the page, and its outcome is written to
// standard error: the window smoke test drives the page's own bridge calls this way.
void Application::Impl::watch_smoke_input() {
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(
      input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        auto* widgets = static_cast<Widgets*>(data);
        gchar* line = nullptr;
        gsize length = 0;
        const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status != G_IO_STATUS_NORMAL) {
          g_free(line);
          return status == G_IO_STATUS_AGAIN ? TRUE : FALSE;
        }
        std::unique_ptr<char, GFree> owned(line);
        if (!widgets->view) return TRUE;
        webkit_web_view_call_async_javascript_function(
            widgets->view, owned.get(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
              GError* error = nullptr;
              JSCValue* value =
                  webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
              if (!value) {
                std::fprintf(stderr, "smoke: error %s\n", error ? error->message : "unknown");
                if (error) g_error_free(error);
                return;
              }
              std::unique_ptr<char, GFree> json(jsc_value_to_json(value, 0));
              std::fprintf(stderr, "smoke: result %s\n", json ? json.get() : "undefined");
              g_object_unref(value);
            },
            nullptr);
        return TRUE;
      },
      widgets.get());
  g_io_channel_unref(input);
}
#endif

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;

Builder& Builder::dialogs() {
  parts_->dialogs = true;
  return *this;
}

Builder& Builder::updater(std::shared_ptr<Updater> service) {
  parts_->updater = std::move(service);
  return *this;
}

Builder& Builder::notifications() {
  parts_->notifications = true;
  return *this;
}

Builder& Builder::setup(std::function<void(const std::shared_ptr<AppHandle>&)> step) {
  parts_->setup = std::move(step);
  return *this;
}

Builder& Builder::invoke_handler(std::shared_ptr<const Dispatcher> dispatcher) {
  parts_->dispatcher = std::move(dispatcher);
  return *this;
}

std::unique_ptr<Application> Builder::build(const app_info::WindowConfig& window) {
  if (!parts_->dispatcher) throw zarvo_core::Error("no command handler was registered");
  if (!embedded::page_file(window.page)) {
    throw zarvo_core::Error("the embedded page has no " + std::string(window.page));
  }
  g_set_prgname(std::string(app_info::identifier).c_str());
  g_set_application_name(std::string(app_info::product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) throw zarvo_core::Error("failed to initialize GTK (is a display available?)");

  auto impl = std::make_unique<Application::Impl>();
  impl->config = window;
  impl->setup = std::move(parts_->setup);
  impl->dispatcher = std::move(parts_->dispatcher);
  impl->app = std::make_shared<GtkAppHandle>(impl->widgets,
                                             parts_->dialogs ? make_dialogs(impl->widgets) : nullptr,
                                             std::move(parts_->updater),
                                             parts_->notifications ? make_notifications() : nullptr);

  impl->context.reset(webkit_web_context_new_ephemeral());
#ifdef ZARVO_SMOKE_HOOKS
  impl->hold_page = std::getenv("ZARVO_SMOKE_HOLD_PAGE") != nullptr;
#endif
  webkit_web_context_register_uri_scheme(impl->context.get(), scheme, serve_page_file, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

  impl->content.reset(webkit_user_content_manager_new());
  // Until the page applies the theme itself, its own ground (the --bg the stylesheet paints the document with)
  // is the one the window shows; the page's inline theme values take over when it applies the theme.
  impl->ground = first_frame_ground();
  const std::string ground_rule = "html:root { --bg: " + impl->ground + "; }";
  WebKitUserStyleSheet* ground_sheet = webkit_user_style_sheet_new(
      ground_rule.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(impl->content.get(), ground_sheet);
  webkit_user_style_sheet_unref(ground_sheet);
  const std::string bridge = embedded::bridge_script("webkit", offered_services(*impl->app), {},
                                                     ui_settings::start_look(app_info::config_dir()));
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content.get(), script);
  webkit_user_script_unref(script);
  g_signal_connect(impl->content.get(), "script-message-with-reply-received::zarvo", G_CALLBACK(on_script_message),
                   impl.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content.get(), handler_name,
                                                                         nullptr);
  WebKitUserScript* language = webkit_user_script_new_for_world(
      language_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, shell_world,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content.get(), language);
  webkit_user_script_unref(language);
  const std::string language_signal = std::string("script-message-with-reply-received::") + language_handler;
  g_signal_connect(impl->content.get(), language_signal.c_str(), G_CALLBACK(on_page_language), &impl->page_language);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content.get(), language_handler,
                                                                         shell_world);
  return std::make_unique<Application>(std::move(impl));
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

int Application::run(const std::function<void()>& on_exit) {
  impl_->create_window();
  if (impl_->setup) {
    try {
      impl_->setup(impl_->app);
    } catch (...) {
      std::fprintf(stderr, "Zarvo could not start: %s\n",
                   zarvo_core::error_text(std::current_exception()).c_str());
      impl_->widgets->loop_ended = true;
      return 1;
    }
  }
#ifdef ZARVO_SMOKE_HOOKS
  impl_->watch_smoke_input();
  g_unix_signal_add(SIGUSR2, +[](gpointer data) -> gboolean {
    static_cast<Application::Impl*>(data)->release_page();
    return G_SOURCE_CONTINUE;
  }, impl_.get());
#endif
  end_on_stop_signals(impl_->widgets.get());
  gtk_main();
  impl_->widgets->loop_ended = true;
  if (on_exit) on_exit();
  return 0;
}

}  // namespace zarvo_app::shell
