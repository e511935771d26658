#pragma once
// What command bodies and the shell services reach of the desktop shell, without knowing which shell it is: the
// real window (app/src/shell) or the loopback bridge, which has no window and records what it was asked.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo_app {

// Requests to one window. Each is queued to the main thread and returns at once; it throws only when the event
// loop has ended.
class Window {
 public:
  virtual ~Window() = default;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void close() = 0;
  // Moves the window with the pointer, from the page-drawn title bar.
  virtual void start_dragging() = 0;
  virtual void set_zoom(double factor) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

struct SaveDialogOptions {
  std::optional<std::string> default_path;  // a file name, or a path whose folder the dialog starts in
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
};

enum class MessageKind { info, warning, error };

struct MessageDialogOptions {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::info;
  std::optional<std::string> ok_label;
};

// Native dialogs. May be called from any thread; the callbacks run on the main thread. None means cancelled.
class Dialogs {
 public:
  using PathsDone = std::function<void(std::optional<std::vector<std::string>>)>;
  using PathDone = std::function<void(std::optional<std::string>)>;
  virtual ~Dialogs() = default;
  virtual void open(OpenDialogOptions options, PathsDone done) = 0;
  virtual void save(SaveDialogOptions options, PathDone done) = 0;
  virtual void message(MessageDialogOptions options, std::function<void()> done) = 0;
};

// Desktop notifications. May be called from any thread.
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual bool permission_granted() = 0;
  // "granted" or "denied".
  virtual std::string request_permission() = 0;
  // Returns at once; a notification that cannot be shown is dropped.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

class Updater;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to every listener of the page; from any thread, never waiting, failures dropped.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  // The same for senders of progress and status, which carry on whatever a transport throws.
  void emit_quietly(const std::string& event, const nlohmann::json& payload) noexcept {
    try {
      emit(event, payload);
    } catch (...) {
    }
  }
  // Sends events of one name in order, as one delivery where the shell can. `delivered` runs once the page has
  // taken them or they were dropped, so a sender can hold the next batch back until then; it may run before
  // this returns, or later on the main thread.
  virtual void emit_batch(const std::string& event, std::vector<nlohmann::json> payloads,
                          std::function<void()> delivered) {
    for (const auto& payload : payloads) emit(event, payload);
    delivered();
  }
  // The window with that label, or none when it does not exist (any more).
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // The registered services, or none when the shell was built without them.
  virtual Dialogs* dialogs() = 0;
  virtual Notifications* notifications() = 0;
  // The self-update service, or none in a build without an update key.
  virtual Updater* updater() { return nullptr; }
};

}  // namespace zarvo_app
