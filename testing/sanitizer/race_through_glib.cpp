// A race the ThreadSanitizer run must report: one thread of ours changes a buffer while another has GLib copy
// it. GLib is not built with the sanitizer, so its read is seen only through the C library call it makes (the
// copy), and a rule that ignores what GLib calls silences this report, though the fault is ours.

#include <glib.h>

#include <thread>

namespace {

char buffer[64] = "a name the page typed";  // no lock guards it: that is the fault

[[gnu::noinline]] void write_the_buffer() {
  for (int round = 0; round < 200; ++round) {
    buffer[round % 16] = static_cast<char>('a' + round % 26);
    asm volatile("" ::: "memory");
  }
}

[[gnu::noinline]] void copy_through_glib() {
  for (int round = 0; round < 200; ++round) g_free(g_strdup(buffer));
}

}  // namespace

int main() {
  std::thread copying(copy_through_glib);
  // After the copying thread started and with nothing between, nothing orders these writes with its copies.
  write_the_buffer();
  copying.join();
  return 0;
}
