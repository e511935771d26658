#pragma once
// The hosting module's requests: its own User-Agent, its own error texts, percent-encoding and hex.

#include <exception>
#include <string>
#include <string_view>

namespace zarvo_app::servers {

// The jar services ask every client to name itself and a way to reach its makers; the address is a build setting.
inline constexpr std::string_view user_agent =
    "Zarvo-Launcher/0.1.0 (Minecraft launcher, local server hosting; " ZARVO_CONTACT_URL ")";

inline constexpr std::string_view damaged_download =
    "The downloaded file is damaged (checksum does not match). Try again.";

// A failed request's text: the client's own message, with "\nNo internet connection?" behind a connection
// failure or a time-out.
std::string net_err(const std::exception& failure);
// "{host} answered with HTTP {status}", the host being what lies between the second and third "/".
std::string status_text(std::string_view url, long status);

}  // namespace zarvo_app::servers
