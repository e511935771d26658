#pragma once
// What the skin and cape rows share beyond the library: image data from the page, and the skin upload that
// both skin_apply and skin_apply_data end in.

#include <string>
#include <string_view>

#include "state.hpp"

namespace zarvo_app {

// Base64 image data from the page, bare or as a data URL: the decoded bytes, or CommandError "The image data
// is damaged".
std::string decode_b64(std::string_view text);

// Puts the PNG on the active Microsoft account with the model ("slim" exactly, else classic). The image is
// checked before the account is looked at, so a bad file is reported even without a Microsoft account. On
// success the account's cached head is the uploaded image.
void upload_skin(AppState& state, std::string_view png, std::string_view model);

}  // namespace zarvo_app
