// Runs the loopback fakes by hand: prints the environment that points Zarvo at them, then serves until stopped.
#include <csignal>
#include <cstdio>
#include <thread>

#include "zarvo_fakes/server.hpp"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zarvo_fakes::FakeServer generic;
  generic.serve("/hello.txt", "hello from the fake\n", "text/plain");
  generic.start();
  std::printf("generic fake at %s\n", generic.base_url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
