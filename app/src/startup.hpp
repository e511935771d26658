#pragma once
// The steps of start-up and exit that the window and the loopback bridge share.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "dispatch/app_handle.hpp"
#include "dispatch/managed.hpp"
#include "state.hpp"

namespace zarvo_app {

// A condition that stops the program before it runs: the text is printed and the exit status is non-zero.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Resolves the data root and builds the shared HTTP client and the application state.
// Throws FatalError: "could not find the home directory: {cause}", "could not create the HTTP client: {cause}".
std::shared_ptr<AppState> build_app_state();

// Clears what a run ended by a kill left in the data root: instance folders whose creation never finished, the
// lock files of instances that are gone, and the temporary files of cut-short writes in the data root and in
// every instance folder. Best effort: nothing here stops the start. Part of build_app_state.
void clean_after_interrupted_run(const std::filesystem::path& data_root);

// The setup step, run once on the main thread before the first command: manages the settings-document state and
// the server manager, whose events go to the page through `app`. Throws with the error's text when a folder cannot
// be resolved.
void setup(Managed& managed, const std::shared_ptr<AppHandle>& app);

// The exit handler: stops the hosted servers (30 seconds of grace) when a server manager is managed, and says on
// standard error how much background work the exit cuts short.
void on_exit(const Managed& managed);

}  // namespace zarvo_app
