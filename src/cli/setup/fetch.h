// Small bodies fetched as they stream, read only as far as the caller needs them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "utils/sys/error.h"

namespace setup {

struct fetched {
  int status = 0;
  std::string body;
  std::optional<sys::Error> err;  // no response, a failed body read, or the size limit
};

// Shown the body so far after every chunk; gives its useful length once that is known.
using enoughFn = std::function<std::optional<size_t>(const std::string& body)>;

// GETs url. With wantBody and status 200 the body is read until `enough` gives its length; the
// read stops there, and whatever the host sends or does after it no longer matters. A body
// longer than maxBytes is an error.
fetched fetchText(const std::string& url, bool wantBody, size_t maxBytes, const enoughFn& enough);

}  // namespace setup
