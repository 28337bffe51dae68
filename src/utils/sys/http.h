// HTTP GET with the body streamed to a callback: redirects followed, stalls cut off, https only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/sys/error.h"

namespace sys {

// The final response's status line and announced size.
struct HttpHead {
  int status = 0;
  int64_t contentLength = -1;  // -1 when the server announces none
};

struct HttpHandlers {
  // Called once, when the final response's header is in and before any of its body. Returning
  // false ends the request without reading the body (not an error).
  std::function<bool(const HttpHead&)> onHead;
  // Called for each chunk of the body; an error ends the request and is returned as it is.
  std::function<std::optional<Error>(std::string_view)> onBody;
};

struct HttpResult {
  bool responded = false;    // onHead was called
  HttpHead head;
  std::optional<Error> err;  // no response, a failed body read, or onBody's error
};

// GET url. Without a response (name lookup, connection, TLS, redirect failure) err is set and
// responded is false. Release builds accept https only, redirects included; certificates are
// verified; proxies come from the environment as libcurl reads them. A connection not made within
// 30 s fails with libcurl's error; a transfer that then receives nothing for 60 s fails with
// "download failed: no data for 60s from <url>".
HttpResult HttpGet(const std::string& url, const HttpHandlers& handlers);

}  // namespace sys
