/*
 * Turns failures into page text: both err() overloads build the text first and then pass it to
 * with_network_hint(), which decides by a case-sensitive search of that text.
 */
#include "err.hpp"

#include <system_error>

#include "zarvo_core/base/error.hpp"

namespace zarvo_app {

std::string with_network_hint(std::string text) {
  if (text.find("error sending request") != std::string::npos || text.find("dns error") != std::string::npos) {
    text += "\nNo internet connection?";
  }
  return text;
}

std::string err(const std::exception_ptr& failure) {
  return with_network_hint(zarvo_core::error_text(failure));
}

std::string err(const std::exception& failure) {
  // The runtime type picks the text: a context chain first, then a system error's code, else plain
  // what().
  if (const auto* chain = dynamic_cast<const zarvo_core::Error*>(&failure)) return with_network_hint(chain->text());
  if (const auto* io = dynamic_cast<const std::system_error*>(&failure)) {
    return with_network_hint(zarvo_core::io_error(io->code()).text());
  }
  return with_network_hint(failure.what());
}

}  // namespace zarvo_app
