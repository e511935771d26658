#pragma once
// The loopback bridge's stand-ins for the window: events go out as server-sent events to every listener, and
// the shell services (window, dialogs, notifications) are recorded, since there is no window to act on.

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dispatch/app_handle.hpp"
#include "services/updater.hpp"
#include "app_info.hpp"

namespace zarvo_bridge {

using nlohmann::json;
using namespace zarvo_app;

template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string json_text(const json& value) { return json_text<json>(value); }

// ---- the main thread: sync commands run here one at a time, as in the window ----------------------------------

class MainQueue {
 public:
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  void quit() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (quit_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
};

// ---- events as server-sent events -----------------------------------------------------------------------------

class EventHub {
 public:
  struct Client {
    // An event (name and payload as JSON text), or with no name a comment line sent as it is.
    struct Item {
      std::string event;
      std::string data;
    };
    static constexpr std::size_t batch_bytes = 64 * 1024;
    // Console lines go out at most once a frame, and at most this many wait: under a flood the oldest waiting
    // lines drop (the server's console still holds them), so a slow listener grows nothing.
    static constexpr auto batch_pause = std::chrono::milliseconds(16);
    static constexpr std::size_t max_waiting_lines = 2000;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Item> queue;
    std::size_t waiting_lines = 0;
    std::chrono::steady_clock::time_point last_batch{};
    bool closed = false;

    static bool batched(const Item& item) { return item.event == "server-log"; }

    // The next chunk to send, or "" after `wait` without one. Console lines that queued up behind each other go
    // out as one "zarvo-batch" event, [[name, payload], ...], as the window hands over a main-loop turn's lines at
    // once: a browser would otherwise spend a task on every line of a flooding server. Every other event keeps a
    // task of its own, so the page still sees each of its steps.
    std::string next(std::chrono::milliseconds wait) {
      std::unique_lock lock(mutex);
      ready.wait_for(lock, wait, [&] { return closed || !queue.empty(); });
      if (queue.empty()) return {};
      if (batched(queue.front())) {
        // Lines arriving within the pause join this batch instead of making one of their own.
        const auto due = last_batch + batch_pause;
        ready.wait_until(lock, due, [&] { return closed; });
        if (queue.empty()) return {};
      }
      Item first = std::move(queue.front());
      queue.pop_front();
      if (first.event.empty()) return std::move(first.data);
      if (!batched(first)) return fmt::format("event: {}\ndata: {}\n\n", first.event, first.data);
      --waiting_lines;
      last_batch = std::chrono::steady_clock::now();
      if (queue.empty() || !batched(queue.front())) {
        return fmt::format("event: {}\ndata: {}\n\n", first.event, first.data);
      }
      std::string chunk = fmt::format("event: zarvo-batch\ndata: [[{},{}]", json_text(json(first.event)), first.data);
      while (!queue.empty() && batched(queue.front()) && chunk.size() < batch_bytes) {
        const Item& item = queue.front();
        fmt::format_to(std::back_inserter(chunk), ",[{},{}]", json_text(json(item.event)), item.data);
        queue.pop_front();
        --waiting_lines;
      }
      chunk += "]\n\n";
      return chunk;
    }
    void push(std::string comment) { push(Item{{}, std::move(comment)}); }
    void push(Item item) {
      {
        std::lock_guard lock(mutex);
        if (batched(item)) {
          if (waiting_lines == max_waiting_lines) {
            const auto oldest = std::find_if(queue.begin(), queue.end(), batched);
            queue.erase(oldest);
            --waiting_lines;
          }
          ++waiting_lines;
        }
        queue.push_back(std::move(item));
      }
      ready.notify_one();
    }
    void close() {
      {
        std::lock_guard lock(mutex);
        closed = true;
      }
      ready.notify_all();
    }
  };

  std::shared_ptr<Client> subscribe() {
    auto client = std::make_shared<Client>();
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
    return client;
  }

  // Queues the event for every connected listener and returns how many there were; never waits for them.
  int publish(const std::string& event, const json& payload) {
    const std::string data = json_text(payload);
    std::lock_guard lock(mutex_);
    int delivered = 0;
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto client = it->lock();
      if (!client || client->closed) {
        it = clients_.erase(it);
        continue;
      }
      client->push(Client::Item{event, data});
      ++delivered;
      ++it;
    }
    return delivered;
  }

  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& weak : clients_) {
      if (auto client = weak.lock()) client->close();
    }
    clients_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Client>> clients_;
};

// ---- a shell without a window: everything asked of it is recorded ---------------------------------------------

class Recorder {
 public:
  void record(std::string op, json args = json::object()) {
    std::lock_guard lock(mutex_);
    calls_.push_back({{"op", std::move(op)}, {"args", std::move(args)}});
  }
  json calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  json calls_ = json::array();
};

inline json filters_json(const std::vector<FileFilter>& filters) {
  json out = json::array();
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

inline json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

class RecordedWindow : public Window {
 public:
  explicit RecordedWindow(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  void minimize() override { recorder_->record("window.minimize"); }
  void unminimize() override { recorder_->record("window.unminimize"); }
  void toggle_maximize() override { recorder_->record("window.toggleMaximize"); }
  void show() override { recorder_->record("window.show"); }
  void hide() override { recorder_->record("window.hide"); }
  void set_focus() override { recorder_->record("window.setFocus"); }
  void close() override { recorder_->record("window.close"); }
  void start_dragging() override { recorder_->record("window.startDragging"); }
  void set_zoom(double factor) override { recorder_->record("webview.setZoom", {{"factor", factor}}); }

 private:
  std::shared_ptr<Recorder> recorder_;
};

// Dialogs answer as if the user cancelled.
class RecordedDialogs : public Dialogs {
 public:
  explicit RecordedDialogs(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  void open(OpenDialogOptions o, PathsDone done) override {
    recorder_->record("dialog.open", {{"multiple", o.multiple},
                                      {"directory", o.directory},
                                      {"filters", filters_json(o.filters)},
                                      {"title", optional_json(o.title)},
                                      {"defaultPath", optional_json(o.default_path)}});
    done(std::nullopt);
  }
  void save(SaveDialogOptions o, PathDone done) override {
    recorder_->record("dialog.save", {{"defaultPath", optional_json(o.default_path)},
                                      {"filters", filters_json(o.filters)},
                                      {"title", optional_json(o.title)}});
    done(std::nullopt);
  }
  void message(MessageDialogOptions o, std::function<void()> done) override {
    const char* kind = o.kind == MessageKind::error ? "error" : o.kind == MessageKind::warning ? "warning" : "info";
    recorder_->record("dialog.message", {{"message", o.message}, {"title", optional_json(o.title)}, {"kind", kind}});
    done();
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

class RecordedNotifications : public Notifications {
 public:
  explicit RecordedNotifications(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  bool permission_granted() override {
    recorder_->record("notification.isPermissionGranted");
    return true;
  }
  std::string request_permission() override {
    recorder_->record("notification.requestPermission");
    return "granted";
  }
  void notify(const std::string& title, const std::string& body) override {
    recorder_->record("notification.notify", {{"title", title}, {"body", body}});
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

class BridgeApp : public AppHandle {
 public:
  BridgeApp(std::shared_ptr<EventHub> hub, std::shared_ptr<Recorder> recorder, std::shared_ptr<Updater> updater = nullptr)
      : hub_(std::move(hub)),
        updater_(std::move(updater)),
        recorder_(recorder),
        window_(std::make_shared<RecordedWindow>(recorder)),
        dialogs_(recorder),
        notifications_(recorder) {}

  void emit(const std::string& event, const json& payload) override { hub_->publish(event, payload); }
  std::shared_ptr<Window> window(std::string_view label) override {
    return label == app_info::main_window.label ? window_ : nullptr;
  }
  Dialogs* dialogs() override { return &dialogs_; }
  Notifications* notifications() override { return &notifications_; }
  Updater* updater() override { return updater_.get(); }

 private:
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<RecordedWindow> window_;
  RecordedDialogs dialogs_;
  RecordedNotifications notifications_;
};

}  // namespace zarvo_bridge
