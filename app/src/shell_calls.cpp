/*
 * Answers the page's calls to the window, the application's name and version, and the optional
 * native services. An operation's name picks the branch by exact match or by prefix, and its JSON
 * arguments are read leniently by small helpers. Each branch either hands the reply on or answers
 * it itself and returns, or falls through to a shared null answer. Failures are thrown and turned
 * into rejections in one place, at the entry point.
 */
#include "shell_calls.hpp"

#include <fmt/format.h>

#include "app_info.hpp"
#include "err.hpp"
#include "updater.hpp"

namespace zarvo_app {

namespace {

// A missing key, a null and a value of another type all read as absent: {"title": 5} gives no
// title rather than an error.
std::optional<std::string> opt_string(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts; 1 and "true" read as false.
bool flag(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Malformed parts are skipped, not refused: [{"name": "Images", "extensions": ["png", 3]}, 7]
// gives one filter, Images with png. An entry without usable extensions is still kept, with an
// empty list.
std::vector<FileFilter> filters(const nlohmann::json& args) {
  std::vector<FileFilter> out;
  // The contains check must come first: operator[] on a const object requires the key to exist.
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return out;
  for (const auto& entry : args["filters"]) {
    if (!entry.is_object()) continue;
    FileFilter filter;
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

// An absent or unknown kind falls back to info.
MessageKind message_kind(const nlohmann::json& args) {
  const auto kind = opt_string(args, "kind").value_or("info");
  if (kind == "warning") return MessageKind::warning;
  if (kind == "error") return MessageKind::error;
  return MessageKind::info;
}

// Never returns null, so callers can dereference the result directly; a window that is gone
// becomes a rejected call.
std::shared_ptr<Window> main_window(AppHandle& app) {
  auto window = app.window(app_info::main_window.label);
  if (!window) throw CommandError("the window does not exist any more");
  return window;
}

// A branch that returns has answered the reply or passed it on; one that runs to the end gets the
// null answer there. A new branch must do exactly one of these, or the call is answered twice or
// not at all.
void serve(AppHandle& app, std::string_view op, const nlohmann::json& args, const Reply& reply) {
  if (op == "window.minimize") {
    main_window(app)->minimize();
  } else if (op == "window.toggleMaximize") {
    main_window(app)->toggle_maximize();
  } else if (op == "window.close") {
    main_window(app)->close();
  } else if (op == "window.startDragging") {
    main_window(app)->start_dragging();
  } else if (op == "webview.setZoom") {
    if (!args.is_object() || !args.contains("factor") || !args["factor"].is_number()) {
      throw CommandError("the zoom factor must be a number");
    }
    main_window(app)->set_zoom(args["factor"].get<double>());
  } else if (op == "app.getVersion") {
    return reply.resolve(std::string(app_info::version));
  } else if (op == "app.getName") {
    return reply.resolve(std::string(app_info::product_name));
  } else if (op.substr(0, 7) == "dialog.") {
    // A service that was not offered is null, so this check comes before any operation of the
    // group, even an unknown one.
    Dialogs* dialogs = app.dialogs();
    if (!dialogs) throw CommandError("the dialog service is not available");
    if (op == "dialog.open") {
      OpenDialogOptions options{flag(args, "multiple"), flag(args, "directory"), filters(args),
                                opt_string(args, "title"), opt_string(args, "defaultPath")};
      // Copied out first, because the options are moved into the call while the callback still
      // needs the flag.
      const bool multiple = options.multiple;
      return dialogs->open(std::move(options), [reply, multiple](std::optional<std::vector<std::string>> paths) {
        // No choice answers null. Otherwise the flag decides the shape: for /a and /b the page
        // gets the whole array with multiple set, and just the string "/a" without it.
        if (!paths || paths->empty()) return reply.resolve(nullptr);
        if (multiple) return reply.resolve(*paths);
        reply.resolve(paths->front());
      });
    }
    if (op == "dialog.save") {
      SaveDialogOptions options{opt_string(args, "defaultPath"), filters(args), opt_string(args, "title")};
      return dialogs->save(std::move(options), [reply](std::optional<std::string> path) {
        if (!path) return reply.resolve(nullptr);
        reply.resolve(*path);
      });
    }
    if (op == "dialog.message") {
      MessageDialogOptions options{opt_string(args, "message").value_or(""), opt_string(args, "title"),
                                   message_kind(args), opt_string(args, "okLabel")};
      // The answer comes from the callback, so the page's call stays open until the dialog service
      // runs it.
      return dialogs->message(std::move(options), [reply] { reply.resolve(nullptr); });
    }
    throw CommandError(fmt::format("unknown shell call {}", op));
  } else if (op.substr(0, 8) == "updater.") {
    Updater* updater = app.updater();
    if (!updater) throw CommandError("the self-update service is not available");
    if (op == "updater.check") return updater->check(reply);
    if (op == "updater.install") {
      const auto version = opt_string(args, "version");
      // Unlike the dialog texts, the version has no default: without it the call is rejected
      // before the updater is asked.
      if (!version) throw CommandError("the update's version must be a text");
      return updater->install(*version, [&app](const std::string& event, const nlohmann::json& payload) {
        app.emit(event, payload);
      }, reply);
    }
    throw CommandError(fmt::format("unknown shell call {}", op));
  } else if (op.substr(0, 13) == "notification.") {
    Notifications* notifications = app.notifications();
    if (!notifications) throw CommandError("the notification service is not available");
    if (op == "notification.isPermissionGranted") return reply.resolve(notifications->permission_granted());
    if (op == "notification.requestPermission") return reply.resolve(notifications->request_permission());
    if (op == "notification.notify") {
      notifications->notify(opt_string(args, "title").value_or(""), opt_string(args, "body").value_or(""));
    } else {
      throw CommandError(fmt::format("unknown shell call {}", op));
    }
  } else {
    throw CommandError(fmt::format("unknown shell call {}", op));
  }
  // Reached by the window operations and by notification.notify, which have no result of their
  // own.
  reply.resolve(nullptr);
}

}  // namespace

// A CommandError's text goes to the page as it is; anything else thrown, even a type outside
// std::exception, is converted by err. This covers only what is thrown before serve returns, not
// what a later callback throws.
void serve_shell_call(AppHandle& app, std::string_view op, const nlohmann::json& args, const Reply& reply) {
  try {
    serve(app, op, args, reply);
  } catch (const CommandError& e) {
    reply.reject(e.what());
  } catch (...) {
    reply.reject(err(std::current_exception()));
  }
}

// The names equal the operation prefixes that serve tests, without the dot, so the two must change
// together.
std::vector<std::string> offered_services(AppHandle& app) {
  std::vector<std::string> out;
  if (app.dialogs()) out.emplace_back("dialog");
  if (app.updater()) out.emplace_back("updater");
  if (app.notifications()) out.emplace_back("notification");
  return out;
}

}  // namespace zarvo_app
