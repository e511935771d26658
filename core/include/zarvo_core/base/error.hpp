#pragma once
// One error type for the whole core: a chain of messages, outermost context first, root cause last.

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zarvo_core {

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  explicit Error(std::vector<std::string> chain);
  // Error({"outer context", "root cause"})
  Error(std::initializer_list<std::string> chain) : Error(std::vector<std::string>(chain)) {}

  // The messages from the outermost context to the root cause.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The chain joined with ": ".
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // A copy of this error with one more context message in front.
  Error with_context(std::string context) const;

 private:
  std::vector<std::string> chain_;
  std::string text_;
};

// The chain of any exception: an Error's own, or the what() of anything else.
std::vector<std::string> error_chain(const std::exception_ptr& error);
// The chain joined with ": "; never throws.
std::string error_text(const std::exception_ptr& error) noexcept;

// An I/O error in the system's words: "No such file or directory (os error 2)".
Error io_error(const std::error_code& code);
Error io_error(int errno_value);
// Throws io_error(code) when code is set.
void throw_if(const std::error_code& code);

// Runs f; any exception it throws comes out as an Error with `context` in front.
template <class F>
auto with_context(std::string_view context, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    auto chain = error_chain(std::current_exception());
    chain.insert(chain.begin(), std::string(context));
    throw Error(std::move(chain));
  }
}

}  // namespace zarvo_core
