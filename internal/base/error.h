// Error values: a text, an optional wrapped cause and a kind for the cases
// callers test. Nothing in this project throws across a package boundary;
// fallible operations return Result<T> (std::expected<T, Error>).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class ErrKind {
  kOther,
  kEof,            // "EOF": the source ended before the first byte
  kUnexpectedEof,  // "unexpected EOF": the source ended inside a unit
  kEntryClosed,    // "spool: entry closed"
  kDeadline,       // a deadline passed
  kClosed,         // the peer or object is gone
  kUnverifiedPeer,  // the peer's certificate or public key did not verify
  kOverBudget,      // a frame larger than the memory budget could ever hold
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrKind kind = ErrKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  // prefix + cause's text; the cause stays inspectable through Is/Cause.
  static Error Wrap(std::string prefix, const Error& cause) {
    Error e(std::move(prefix) + cause.text_, ErrKind::kOther);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Text() const { return text_; }
  ErrKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrKind k) const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (e->kind_ == k) return true;
    return false;
  }

 private:
  std::string text_;
  ErrKind kind_ = ErrKind::kOther;
  std::shared_ptr<const Error> cause_;
};

inline Error Eof() { return Error("EOF", ErrKind::kEof); }
inline Error UnexpectedEof() { return Error("unexpected EOF", ErrKind::kUnexpectedEof); }

template <class T>
using Result = std::expected<T, Error>;
// An operation that yields nothing but may fail.
using Status = std::expected<void, Error>;
// An error that may be absent (an entry's recorded error, say).
using OptError = std::optional<Error>;

inline std::unexpected<Error> Fail(std::string text, ErrKind kind = ErrKind::kOther) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace base
