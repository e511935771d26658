#pragma once
// The desktop shell: one undecorated GTK window with a WebKit web view showing the embedded page, the page's bridge
// object, and the native services. This header keeps GTK out of its users.

#include <functional>
#include <memory>

#include "dispatch/app_handle.hpp"
#include "app_info.hpp"
#include "dispatch/dispatcher.hpp"
#include "services/updater.hpp"

namespace zarvo_app::shell {

class Application;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Native services offered to the page and to command bodies.
  Builder& dialogs();
  Builder& updater(std::shared_ptr<Updater> service);
  Builder& notifications();
  // Run once on the main thread after the window exists and before the first command; a throw stops the program.
  Builder& setup(std::function<void(const std::shared_ptr<AppHandle>& app)> step);
  // Where every invocation of the page goes.
  Builder& invoke_handler(std::shared_ptr<const Dispatcher> dispatcher);

  // Initialises the toolkit and the web context. Throws when there is no display or the embedded page is missing.
  std::unique_ptr<Application> build(const app_info::WindowConfig& window);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Creates the window, runs the setup step and the event loop until the window has closed, then `on_exit`.
  // Returns the process's exit status.
  int run(const std::function<void()>& on_exit);

  struct Impl;
  explicit Application(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo_app::shell
