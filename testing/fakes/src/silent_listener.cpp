/*
 * Listens on a loopback port and sends accepted clients nothing: the mode decides whether each one
 * is closed at once or held open. A background thread does the accepting and fills held_, which
 * the destructor reads only after joining that thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "zarvo_fakes/server.hpp"

namespace zarvo_fakes {

SilentListener::SilentListener(Mode mode) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below tells which.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd fd{listen_fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop notice stopping_ even when no client connects.
      if (::poll(&fd, 1, 50) <= 0) continue;
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++accepted_;
      if (mode_ == Mode::close) {
        ::close(client);
      } else {
        held_.push_back(client);
      }
    }
  });
}

SilentListener::~SilentListener() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  for (const int fd : held_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace zarvo_fakes
