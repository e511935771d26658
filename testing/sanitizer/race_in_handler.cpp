// A race the ThreadSanitizer run must report: our own thread and our own handler of a cpp-httplib server change
// one counter without a lock. Every handler runs with the library's frames below it, as the fakes' and the
// bridge's do, so a suppression that names the library rather than its own functions silences this report.

#include <httplib.h>

#include <thread>

namespace {

int served = 0;  // no lock guards it: that is the fault

void count_in_handler(const httplib::Request&, httplib::Response& res) {
  ++served;
  res.set_content("ok", "text/plain");
}

}  // namespace

int main() {
  httplib::Server server;
  server.Get("/", count_in_handler);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 2;
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  std::thread asking([port] { httplib::Client("127.0.0.1", port).Get("/"); });
  // After the asking thread started and with no socket call of its own between, nothing orders this with the
  // handler's change: a race whichever runs first.
  ++served;
  asking.join();
  server.stop();
  serving.join();
  return served == 2 ? 0 : 1;
}
