#pragma once
// The shell services the page calls besides the commands (window, web view, dialogs, notifications, application
// version), decoded once here for both transports.
//
//   window.minimize | window.toggleMaximize | window.close | window.startDragging      -> null
//   webview.setZoom {factor}                                                          -> null
//   dialog.open {multiple, directory, filters, title, defaultPath}   -> path, list of paths, or null (cancelled)
//   dialog.save {defaultPath, filters, title}                        -> path or null
//   dialog.message {message, title, kind: "info"|"warning"|"error", okLabel}          -> null
//   notification.isPermissionGranted -> bool; notification.requestPermission -> "granted" | "denied"
//   notification.notify {title, body}                                                 -> null
//   app.getVersion -> "1.0.1"; app.getName -> "Zarvo"
//   updater.check, updater.install {version}: see updater.hpp

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/app_handle.hpp"
#include "dispatch/reply.hpp"

namespace zarvo_app {

// Serves one call; the reply may come later (a dialog answers when it closes).
void serve_shell_call(AppHandle& app, std::string_view op, const nlohmann::json& args, const Reply& reply);

// The optional members of the page's bridge object this shell offers: "dialog", "updater", "notification".
std::vector<std::string> offered_services(AppHandle& app);

}  // namespace zarvo_app
