// Small bodies fetched as they stream: stop once the caller has what it needs.
#include "cli/setup/fetch.h"

#include "utils/sys/http.h"
#include "utils/sys/text.h"

namespace setup {

fetched fetchText(const std::string& url, bool wantBody, size_t maxBytes, const enoughFn& enough) {
  fetched f;
  bool complete = false;
  std::optional<sys::Error> limitErr;
  sys::HttpHandlers h;
  h.onHead = [&](const sys::HttpHead& head) {
    f.status = head.status;
    return wantBody && head.status == 200;
  };
  h.onBody = [&](std::string_view chunk) -> std::optional<sys::Error> {
    f.body.append(chunk);
    std::optional<size_t> end = enough(f.body);
    if ((end ? *end : f.body.size()) > maxBytes) {
      limitErr = sys::Error{sys::Sprintf("%s: body larger than %zu MiB", url.c_str(), maxBytes >> 20), nullptr};
      return limitErr;
    }
    if (!end) return std::nullopt;
    f.body.resize(*end);
    complete = true;
    return sys::Error{"enough read", nullptr};  // ends the transfer; not a failure
  };
  sys::HttpResult r = sys::HttpGet(url, h);
  if (limitErr) f.err = limitErr;
  else if (!complete) f.err = r.err;
  return f;
}

}  // namespace setup
