/*
 * Looks up a shell call by name in a table of handlers, reads its JSON arguments and passes the
 * work to the window, dialog, updater or notification object of the AppHandle. Window calls answer
 * as soon as the work is handed on, while dialogs and the updater take the reply with them and
 * answer later. Errors are thrown as exceptions, and serve_shell_call turns them into rejections.
 * Optional arguments are read leniently: a value of the wrong type counts as absent.
 */
#include "services/shell_calls.hpp"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "app_info.hpp"
#include "err.hpp"
#include "services/updater.hpp"

namespace zarvo_app {

namespace {

// A missing key, a value that is not a string and arguments that are not an object all give
// nullopt, so callers need only one fallback.
std::optional<std::string> opt_string(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::vector<FileFilter> filters(const nlohmann::json& args) {
  std::vector<FileFilter> out;
  // The contains test must come before the [] access: on a const json object, [] with a missing
  // key is undefined behaviour.
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return out;
  for (const auto& entry : args["filters"]) {
    if (!entry.is_object()) continue;
    FileFilter filter;
    // An entry without a name or without extensions is still kept, with those parts empty; only
    // entries that are not objects are dropped. {"name": "Images", "extensions": ["png", 5]}
    // becomes "Images" with just "png".
    filter.name = opt_string(entry, "name").value_or("");
    if (entry.contains("extensions") && entry["extensions"].is_array()) {
      for (const auto& ext : entry["extensions"]) {
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

MessageKind message_kind(const nlohmann::json& args) {
  const auto kind = opt_string(args, "kind").value_or("info");
  if (kind == "warning") return MessageKind::warning;
  if (kind == "error") return MessageKind::error;
  // An unknown kind is shown as info rather than refused.
  return MessageKind::info;
}

// Looks the window up anew for each call, since it can be gone while the page's last messages are
// still being served. The caller's shared_ptr keeps the handle alive during the call.
std::shared_ptr<Window> main_window(AppHandle& app) {
  auto window = app.window(app_info::main_window.label);
  if (!window) throw CommandError("the window does not exist any more");
  return window;
}

// A null pointer means the application was put together without this service. offered_services
// makes the same test, so a page that keeps to the offered names does not meet this error; the two
// helpers below work alike.
Dialogs& dialogs_of(AppHandle& app) {
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) throw CommandError("the dialog service is not available");
  return *dialogs;
}

Updater& updater_of(AppHandle& app) {
  Updater* updater = app.updater();
  if (!updater) throw CommandError("the self-update service is not available");
  return *updater;
}

Notifications& notifications_of(AppHandle& app) {
  Notifications* notifications = app.notifications();
  if (!notifications) throw CommandError("the notification service is not available");
  return *notifications;
}

// A call answers through its reply, now or later (a dialog answers when it closes).
using ShellCall = std::function<void(AppHandle& app, const nlohmann::json& args, const Reply& reply)>;

// A call that does its work at once and answers null.
template <class Act>
ShellCall at_once(Act act) {
  // The answer comes after act returns, so an act that throws leaves the reply unused and
  // serve_shell_call can reject it.
  return [act](AppHandle& app, const nlohmann::json& args, const Reply& reply) {
    act(app, args);
    reply.resolve(nullptr);
  };
}

const std::map<std::string, ShellCall, std::less<>>& shell_calls() {
  // Built once, on the first call. The transparent comparator std::less<> lets find take the
  // string_view of the call's name without making a string of it.
  static const std::map<std::string, ShellCall, std::less<>> table = {
      {"window.minimize", at_once([](AppHandle& app, const nlohmann::json&) { main_window(app)->minimize(); })},
      {"window.toggleMaximize",
       at_once([](AppHandle& app, const nlohmann::json&) { main_window(app)->toggle_maximize(); })},
      {"window.close", at_once([](AppHandle& app, const nlohmann::json&) { main_window(app)->close(); })},
      {"window.startDragging",
       at_once([](AppHandle& app, const nlohmann::json&) { main_window(app)->start_dragging(); })},
      {"webview.setZoom", at_once([](AppHandle& app, const nlohmann::json& args) {
         // Unlike the optional arguments elsewhere, a missing or wrong factor is an error. Whole
         // numbers pass too: 1 is read as 1.0.
         if (!args.is_object() || !args.contains("factor") || !args["factor"].is_number()) {
           throw CommandError("the zoom factor must be a number");
         }
         main_window(app)->set_zoom(args["factor"].get<double>());
       })},
      {"app.getVersion",
       [](AppHandle&, const nlohmann::json&, const Reply& reply) { reply.resolve(std::string(app_info::version)); }},
      {"app.getName",
       [](AppHandle&, const nlohmann::json&, const Reply& reply) {
         reply.resolve(std::string(app_info::product_name));
       }},
      {"dialog.open",
       [](AppHandle& app, const nlohmann::json& args, const Reply& reply) {
         auto& dialogs = dialogs_of(app);
         // The values go in by position, so their order must follow the option type; the save
         // dialog below takes the default path first.
         OpenDialogOptions options{flag(args, "multiple"), flag(args, "directory"), filters(args),
                                   opt_string(args, "title"), opt_string(args, "defaultPath")};
         // Read before options is moved away, because the answer's shape depends on it.
         const bool multiple = options.multiple;
         // The callback holds its own copy of reply, as the caller's reference may be gone by the
         // time the dialog closes.
         dialogs.open(std::move(options), [reply, multiple](std::optional<std::vector<std::string>> paths) {
           if (!paths || paths->empty()) return reply.resolve(nullptr);
           // With multiple set, even a single choice comes back as a list: ["/a"] rather than
           // "/a".
           if (multiple) return reply.resolve(*paths);
           reply.resolve(paths->front());
         });
       }},
      {"dialog.save",
       [](AppHandle& app, const nlohmann::json& args, const Reply& reply) {
         auto& dialogs = dialogs_of(app);
         SaveDialogOptions options{opt_string(args, "defaultPath"), filters(args), opt_string(args, "title")};
         dialogs.save(std::move(options), [reply](std::optional<std::string> path) {
           if (!path) return reply.resolve(nullptr);
           reply.resolve(*path);
         });
       }},
      {"dialog.message",
       [](AppHandle& app, const nlohmann::json& args, const Reply& reply) {
         auto& dialogs = dialogs_of(app);
         MessageDialogOptions options{opt_string(args, "message").value_or(""), opt_string(args, "title"),
                                      message_kind(args), opt_string(args, "okLabel")};
         // Closing the dialog is the whole answer, so the page can wait for the user to have seen
         // the message.
         dialogs.message(std::move(options), [reply] { reply.resolve(nullptr); });
       }},
      {"updater.check",
       [](AppHandle& app, const nlohmann::json&, const Reply& reply) { updater_of(app).check(reply); }},
      {"updater.install",
       [](AppHandle& app, const nlohmann::json& args, const Reply& reply) {
         auto& updater = updater_of(app);
         const auto version = opt_string(args, "version");
         // The version is required because the updater installs only the release it has offered,
         // and compares the two texts.
         if (!version) throw CommandError("the update's version must be a text");
         // Progress reaches the page as events through app.emit, while reply carries just the
         // final outcome.
         updater.install(*version, [&app](const std::string& event, const nlohmann::json& payload) {
           app.emit(event, payload);
         }, reply);
       }},
      {"notification.isPermissionGranted",
       [](AppHandle& app, const nlohmann::json&, const Reply& reply) {
         reply.resolve(notifications_of(app).permission_granted());
       }},
      {"notification.requestPermission",
       [](AppHandle& app, const nlohmann::json&, const Reply& reply) {
         reply.resolve(notifications_of(app).request_permission());
       }},
      {"notification.notify", at_once([](AppHandle& app, const nlohmann::json& args) {
         notifications_of(app).notify(opt_string(args, "title").value_or(""), opt_string(args, "body").value_or(""));
       })},
  };
  return table;
}

}  // namespace

void serve_shell_call(AppHandle& app, std::string_view op, const nlohmann::json& args, const Reply& reply) {
  // Covers what a handler throws before it returns; a callback that runs later is outside this try
  // and has to answer for itself.
  try {
    const auto& table = shell_calls();
    const auto call = table.find(op);
    if (call == table.end()) throw CommandError(fmt::format("unknown shell call {}", op));
    call->second(app, args, reply);
  } catch (const CommandError& e) {
    // A CommandError's text is already meant for the page and goes out unchanged; other exceptions
    // get their text from err.
    reply.reject(e.what());
  } catch (...) {
    reply.reject(err(std::current_exception()));
  }
}

std::vector<std::string> offered_services(AppHandle& app) {
  std::vector<std::string> out;
  if (app.dialogs()) out.emplace_back("dialog");
  if (app.updater()) out.emplace_back("updater");
  if (app.notifications()) out.emplace_back("notification");
  return out;
}

}  // namespace zarvo_app
