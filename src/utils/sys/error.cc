// Error construction helpers.
#include "utils/sys/error.h"

#include <cctype>
#include <cstring>

namespace sys {

// The cause is copied into a shared, immutable Error, so repeated Wrap calls nest one cause per
// level.
Error Wrap(const std::string& prefix, const Error& cause) {
  return Error{prefix + ": " + cause.text, std::make_shared<const Error>(cause)};
}

Error FromErrno(int err) {
  std::string msg = std::strerror(err);
  // Only the first character is lowered, so "No such file" becomes "no such file"; an empty
  // message stays empty.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error{msg, nullptr};
}

}  // namespace sys
