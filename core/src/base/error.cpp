/*
 * Carries a failure as a chain of messages, outermost context first, and turns system error
 * numbers and caught exceptions into that form. The joined text is built at construction, so
 * adding context makes a new Error and leaves the old one unchanged.
 */
#include "zarvo_core/base/error.hpp"

#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zarvo_core {
namespace {

std::string join(const std::vector<std::string>& chain) {
  std::string text;
  for (const auto& part : chain) {
    // Tests the text, not the position, so {"", "a"} gives "a" without a separator.
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

// The system's description of an error number, as strerror gives it, without the "(os error N)" suffix.
std::string describe_errno(int value) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(value, buffer, sizeof buffer);
  return text;
}

}  // namespace

// The message is moved from by now, so the text reads chain_, which must be declared before text_.
Error::Error(std::string message) : chain_{std::move(message)}, text_(chain_.front()) {}

Error::Error(std::vector<std::string> chain) : chain_(std::move(chain)), text_(join(chain_)) {}

Error Error::with_context(std::string context) const {
  auto chain = chain_;
  chain.insert(chain.begin(), std::move(context));
  return Error(std::move(chain));
}

// The pointer must not be null, as std::rethrow_exception requires.
std::vector<std::string> error_chain(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.chain();
  } catch (const std::filesystem::filesystem_error& e) {
    // Built from the code alone, which leaves out the paths what() may carry.
    return {io_error(e.code()).text()};
  } catch (const std::system_error& e) {
    return {io_error(e.code()).text()};
  } catch (const std::exception& e) {
    return {e.what()};
  } catch (...) {
    return {"unknown failure"};
  }
}

std::string error_text(const std::exception_ptr& error) noexcept {
  try {
    return join(error_chain(error));
  } catch (...) {
    // Copying the messages can itself throw, and nothing may escape a noexcept function.
    return "unknown failure";
  }
}

Error io_error(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return io_error(code.value());
  }
  // Other categories number their errors their own way, so the value is no errno.
  return Error(code.message());
}

Error io_error(int errno_value) {
  return Error(fmt::format("{} (os error {})", describe_errno(errno_value), errno_value));
}

void throw_if(const std::error_code& code) {
  if (code) throw io_error(code);
}

}  // namespace zarvo_core
