// Leaks the LeakSanitizer run must report: our own code loses memory inside a GLib idle callback (as every task
// the window runs on its main loop does) and inside a GObject signal handler. Both have GLib's frames below them,
// so a suppression that names the libraries rather than their own one-time allocations silences these reports.

#include <glib-object.h>

#include <cstring>

namespace {

// The lost blocks' addresses must not linger anywhere the leak check scans.
void* volatile last_block = nullptr;

// Not a tail call, so the caller's frame stays in the report.
[[gnu::noinline]] void lose(std::size_t size) {
  last_block = new char[size];
  std::memset(last_block, 1, size);
  last_block = nullptr;
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] gboolean leak_in_idle_callback(gpointer loop) {
  lose(48);
  asm volatile("" ::: "memory");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

[[gnu::noinline]] void leak_in_signal_handler(GObject*, GParamSpec*, gpointer) {
  lose(80);
  asm volatile("" ::: "memory");
}

// Overwrites the stack the callbacks used, so no stale copy of a lost address stays there.
[[gnu::noinline]] void scrub_stack() {
  volatile char junk[16384];
  for (auto& c : junk) c = 0;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(leak_in_idle_callback, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);

  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_signal_connect(object, "notify", G_CALLBACK(leak_in_signal_handler), nullptr);
  GParamSpec* property = g_param_spec_ref_sink(g_param_spec_int("n", "n", "n", 0, 1, 0, G_PARAM_READWRITE));
  g_object_notify_by_pspec(object, property);
  g_param_spec_unref(property);
  g_object_unref(object);
  scrub_stack();
  return 0;
}
