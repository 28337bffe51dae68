// HTTP GET on libcurl's easy interface.
#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "utils/sys/http.h"
#include "utils/sys/text.h"

namespace sys {
namespace {

// libcurl's global set-up loads the TLS library (about 0.1 s), so it runs at the first request,
// not at start-up: runs that download nothing (-h, a bad flag) stay fast. Builds whose libcurl
// cannot set itself up safely beside other threads do it before main instead.
void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool curlThreadSafe() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return (info->features & CURL_VERSION_THREADSAFE) != 0;
}

[[maybe_unused]] const bool earlyInit = [] {
  if (!curlThreadSafe()) curlGlobalInit();
  return true;
}();

#ifdef LUMO_TEST_HOOKS
constexpr const char* kProtocols = "http,https";
#else
constexpr const char* kProtocols = "https";
#endif

// A transfer that receives nothing for this long ends, and so does a connection not made in time.
struct timeouts {
  long stallSeconds = 60;
  long connectSeconds = 30;
};

timeouts httpTimeouts() {
  timeouts t;
#ifdef LUMO_TEST_HOOKS
  // Tests shorten them to see a stalled host fail within a second.
  if (const char* v = std::getenv("LUMO_TEST_HTTP_STALL_SECONDS"); v && *v) t.stallSeconds = std::atol(v);
  if (const char* v = std::getenv("LUMO_TEST_HTTP_CONNECT_SECONDS"); v && *v) t.connectSeconds = std::atol(v);
#endif
  return t;
}

struct transfer {
  const HttpHandlers* handlers = nullptr;
  CURL* curl = nullptr;
  // The header block being read; every redirect hop starts a new one.
  int status = 0;
  bool hasLocation = false;
  bool headerDone = false;
  // The final response as handed to onHead.
  bool responded = false;
  HttpHead head;
  bool wantBody = true;
  std::optional<Error> bodyErr;
  // When a byte of a header or a body last arrived; nothing for the stall limit ends the transfer.
  std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
  std::chrono::seconds stallLimit{60};
  bool stalled = false;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  if (std::chrono::steady_clock::now() - t->lastData < t->stallLimit) return 0;
  t->stalled = true;
  return 1;  // aborts the transfer
}

bool hasPrefixFold(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && ::strncasecmp(line.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  t->lastData = std::chrono::steady_clock::now();
  std::string_view line(data, size * n);
  if (hasPrefixFold(line, "HTTP/")) {
    size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->hasLocation = false;
    t->headerDone = false;
  } else if (hasPrefixFold(line, "location:")) {
    t->hasLocation = true;
  } else if (trim(line).empty()) {
    t->headerDone = true;
  }
  return size * n;
}

// The size as libcurl understands the reply: a Content-Length beside chunked transfer coding is
// ignored, as HTTP requires.
int64_t contentLength(CURL* c) {
  curl_off_t len = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) return -1;
  return static_cast<int64_t>(len);
}

void respond(transfer* t) {
  t->responded = true;
  t->head = HttpHead{t->status, contentLength(t->curl)};
  HttpHead head = t->head;
  t->wantBody = t->handlers->onHead ? t->handlers->onHead(head) : true;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  t->lastData = std::chrono::steady_clock::now();
  if (!t->responded) respond(t);
  if (!t->wantBody) return 0;
  if (t->handlers->onBody) {
    if (auto err = t->handlers->onBody(std::string_view(data, size * n))) {
      t->bodyErr = std::move(err);
      return 0;
    }
  }
  return size * n;
}

// A response whose header arrived but whose body failed: anything but a redirect being followed.
bool finalHeaderIn(const transfer& t) {
  if (!t.headerDone || t.status < 200) return false;
  return !(t.status >= 300 && t.status < 400 && t.hasLocation);
}

}  // namespace

HttpResult HttpGet(const std::string& url, const HttpHandlers& handlers) {
  HttpResult r;
  curlGlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    r.err = Error{"Get \"" + url + "\": cannot start the HTTP client", nullptr};
    return r;
  }
  transfer t;
  t.handlers = &handlers;
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  const timeouts limits = httpTimeouts();
  t.stallLimit = std::chrono::seconds(limits.stallSeconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
  // libcurl's own low-speed limit averages over seconds of past speed: a stall after a fast
  // start would be seen late. The progress callback runs at least once a second.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // A proxy's answer to CONNECT is not the server's response: keep it out of the header callback.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode code = curl_easy_perform(c);
  // libcurl's message can quote what the host sent (a redirect's scheme, a header).
  std::string why = EscapeText(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
  bool stalled = code == CURLE_ABORTED_BY_CALLBACK && t.stalled;
  Error failed{stalled ? Sprintf("download failed: no data for %lds from %s", limits.stallSeconds, url.c_str()) : why,
               nullptr};
  if (code == CURLE_OK) {
    if (!t.responded) respond(&t);
  } else if (t.bodyErr) {
    r.err = t.bodyErr;
  } else if (t.responded) {
    if (t.wantBody) r.err = failed;
  } else if (finalHeaderIn(t)) {
    respond(&t);
    if (t.wantBody) r.err = failed;
  } else if (stalled) {
    r.err = failed;
  } else {
    r.err = Error{"Get \"" + url + "\": " + why, nullptr};
  }
  r.responded = t.responded;
  if (t.responded) r.head = t.head;
  return r;
}

}  // namespace sys
