#pragma once
// Pieces of the GTK shell shared by its sources; nothing outside app/src/shell includes this.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>

#include "dispatch/app_handle.hpp"

namespace zarvo_app::shell {

// Queues `task` to the main thread; from the main thread itself it runs at once.
void on_main(std::function<void()> task);

// The window and its web view. The pointers are touched on the main thread only; the flags from any thread.
struct Widgets {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> window_alive{false};
  std::atomic<bool> loop_ended{false};
};

std::unique_ptr<Dialogs> make_dialogs(std::shared_ptr<Widgets> widgets);
std::unique_ptr<Notifications> make_notifications();

// Deleters for GLib-owned pointers.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};

}  // namespace zarvo_app::shell
