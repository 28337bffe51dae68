// Errors as values: a text and, for wrapped errors, the cause it was built from.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace sys {

struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;  // set only by Wrap

  const std::string& what() const { return text; }
};

// Error whose text is prefix + ": " + the cause's text; the cause stays attached.
Error Wrap(const std::string& prefix, const Error& cause);

// The error number's message the way the system utilities print it, lower case first letter.
Error FromErrno(int err);

// Text of an optional error; empty when there is none.
inline std::string TextOf(const std::optional<Error>& err) { return err ? err->text : std::string(); }

}  // namespace sys
