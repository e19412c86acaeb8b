// Error values. Operations report failure by returning an Error; nothing is
// thrown across module lines. An empty Error means success.
//
// An error is a short chain: a plain message, a coded error (a short
// upper-case code wrapping another error), or a prefix wrapping another error.
// The code of an error is the first code found along its chain, "IO" when
// there is none. Errors are immutable and cheap to copy; any thread may read
// them.
#ifndef ZB_BASE_ERROR_H_
#define ZB_BASE_ERROR_H_

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace zb {

class Error {
 public:
  Error() = default;  // success

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true on failure

  // The full message: a coded error reads "CODE: inner text".
  std::string text() const;
  // The code of the first coded error along the chain; "IO" when none (and
  // empty for success).
  std::string code() const;

  friend Error makeError(std::string message);
  friend Error codedError(std::string code, Error err);
  friend Error wrapError(std::string prefix, Error err);

 private:
  struct Node {
    std::string code;    // non-empty for a coded error
    std::string prefix;  // message, or the text before the wrapped error
    std::shared_ptr<const Node> wrapped;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A plain error with the given message.
Error makeError(std::string message);
// A coded error: its text is code, ": " and err's text. err must be a failure.
Error codedError(std::string code, Error err);
inline Error codedError(std::string code, std::string message) {
  return codedError(std::move(code), makeError(std::move(message)));
}
// The error embedded after a prefix ("remote description: " + err); err's
// code stays reachable.
Error wrapError(std::string prefix, Error err);

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zb

#endif  // ZB_BASE_ERROR_H_
