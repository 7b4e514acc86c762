#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

namespace kelvane {

// A failure as a value: the text shown to the user and, when the failure came
// from the system, its errno, so callers can still ask "was it a missing file?".
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int errnum = 0) : text_(std::move(text)), errnum_(errnum) {}

  // An error for a failed system call: "<what>: <strerror(errnum)>".
  static Error fromErrno(const std::string& what, int errnum = errno);

  const std::string& text() const { return text_; }
  int errnum() const { return errnum_; }
  bool isNotFound() const { return errnum_ == ENOENT; }

  // A new error whose text is prefixed with `context` and keeps this errno.
  Error wrap(const std::string& context) const { return Error(context + ": " + text_, errnum_); }

 private:
  std::string text_;
  int errnum_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing: true on success, as Result<T> is.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, int errnum = 0) {
  return std::unexpected<Error>(Error(std::move(text), errnum));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace kelvane
