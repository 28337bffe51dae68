// The web installer's routes: JSON API, event stream and page files, as replies to be written.
#include "installer/gui_server_api.h"

#include <algorithm>
#include <thread>

#include "installer/ensure.h"
#include "installer/launch.h"
#include "installer/npm_install.h"
#include "installer/web_content.h"
#include "utils/sys/random.h"
#include "utils/sys/text.h"

namespace installer {

// The nosniff header makes browsers keep the body as plain text whatever it contains.
webReply plainError(int status, const std::string& text) {
  webReply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = text + "\n";
  return r;
}

// Status stays at the default 200.
webReply jsonReply(const nlohmann::ordered_json& v) {
  webReply r;
  r.contentType = "application/json";
  r.body = encodeJSON(v);
  return r;
}

namespace {

// Exact, case-sensitive match; allowedCaller lowercases Host and Origin before calling, but not
// Sec-Fetch-Site.
bool oneOf(const std::string& v, std::initializer_list<std::string> allowed) {
  for (const auto& a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

bool allowedCaller(const requestHeaders& h, int port) {
  std::string p = std::to_string(port);
  if (h.host.size() != 1 || !oneOf(sys::ToLower(h.host[0]), {"127.0.0.1:" + p, "localhost:" + p})) return false;
  for (const auto& o : h.origin)
    if (!oneOf(sys::ToLower(o), {"http://127.0.0.1:" + p, "http://localhost:" + p})) return false;
  for (const auto& s : h.fetchSite)
    if (!oneOf(s, {"same-origin", "none"})) return false;
  return true;
}

// Each 3-byte group becomes 4 characters and a tail of 1 or 2 bytes becomes 2 or 3, with no
// padding. The 16-byte token gives 5 × 4 + 2 = 22 characters.
std::string base64URL(const unsigned char* data, size_t size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    unsigned v = static_cast<unsigned>(data[i]) << 16;
    if (i + 1 < size) v |= static_cast<unsigned>(data[i + 1]) << 8;
    if (i + 2 < size) v |= data[i + 2];
    size_t chars = std::min<size_t>(size - i, 3) + 1;
    // Shifts of 18, 12, 6 and 0 take the 6-bit groups of the 24-bit value from the top down.
    for (size_t k = 0; k < chars; ++k) out += alphabet[(v >> (18 - 6 * k)) & 63];
  }
  return out;
}

std::optional<sys::Error> newToken(std::string& out) {
  unsigned char raw[16];
  if (auto err = sys::RandomBytes(raw, sizeof raw)) return err;
  out = base64URL(raw, sizeof raw);
  return std::nullopt;
}

// Every byte pair is folded into diff with no early exit, so the loop always runs the full length.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;  // the token's length is no secret
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Passes if any Authorization value or any query pair matches. ok is OR-ed so every candidate is
// still compared. The scheme must be "Bearer " exactly, and the query value is compared as sent,
// with no percent-decoding.
bool carriesToken(const std::string& token, const std::string& query, const requestHeaders& h) {
  bool ok = false;
  for (const auto& a : h.authorization) {
    const std::string scheme = "Bearer ";
    ok |= a.size() > scheme.size() && a.compare(0, scheme.size(), scheme) == 0 &&
          sameSecret(std::string_view(a).substr(scheme.size()), token);
  }
  // The bound at <= size lets an empty query, or one ending in '&', check an empty pair. After the
  // last pair, at moves past size. "a=1&token=X" checks "a=1", then "token=X".
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string_view pair = std::string_view(query).substr(at, end - at);
    if (pair.substr(0, 6) == "token=") ok |= sameSecret(pair.substr(6), token);
    at = end + 1;
  }
  return ok;
}

std::optional<webReply> refuseRequest(const guiHub& hub, const std::string& path, const std::string& query,
                                      const requestHeaders& h) {
  // Only /api/ paths need the token; page files are served without it, but every path must pass
  // allowedCaller.
  bool api = path.rfind("/api/", 0) == 0;
  if ((api && !carriesToken(hub.token, query, h)) || !allowedCaller(h, hub.port))
    return plainError(403, "403 forbidden");
  return std::nullopt;
}

// "a\r\nb" becomes "data: a\ndata: b\n\n". Empty text gives "data: \n\n", and a trailing "\n" adds
// one empty data line.
std::string eventFrame(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t end = text.find_first_of("\r\n", at);
    out += "data: " + text.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
    if (end == std::string::npos) break;
    // CRLF is skipped as one break, while a lone CR or LF counts as one each.
    at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return out + "\n";
}

webReply handleStatus(guiHub&) { return jsonReply(CollectStatus()); }

webReply handleOptions(guiHub& hub) { return jsonReply(optionsObject(hub.opts)); }

namespace {

// One install: waits for any other install, then logs its start line, runs, records the step.
webReply runInstall(guiHub& hub, const std::string& startLine, const std::function<Step()>& install) {
  // installMu is held for the whole install, so two install requests run one after the other.
  // handleLaunch only try-locks the same mutex.
  std::lock_guard<std::mutex> one(hub.installMu);
  // handleLaunch sets launchAccepted while holding installMu, so once a launch is accepted, no new
  // install starts.
  if (hub.launchAccepted) return plainError(409, "a launch is in progress");
  hub.log(startLine);
  Step s = install();
  hub.addStep(s);
  return jsonReply(s);
}

}  // namespace

webReply handleInstallNode(guiHub& hub, const std::string& method) {
  if (method != "POST") return plainError(405, "POST only");
  return runInstall(hub, "Installing Node.js…", [] { return EnsureNode(true); });
}

webReply handleInstallDocker(guiHub& hub, const std::string& method) {
  if (method != "POST") return plainError(405, "POST only");
  // Nothing is run here: the step is recorded as skipped with "--skip-docker" as its detail.
  if (hub.opts.SkipDocker) {
    Step s{"Docker", "skipped", "--skip-docker", ""};
    hub.addStep(s);
    return jsonReply(s);
  }
  return runInstall(hub, "Installing Docker…", [] { return EnsureDocker(true); });
}

webReply handleInstallCLI(guiHub& hub, const std::string& method) {
  if (method != "POST") return plainError(405, "POST only");
  std::string spec = hub.opts.cliPackageSpec();
  // Capturing spec by reference is sound because runInstall calls the lambda before this function
  // returns.
  return runInstall(hub, "Installing " + spec + "…", [&] { return InstallCLIPackage(spec, true); });
}

webReply handleSteps(guiHub& hub) {
  // hub.mu is held while steps are copied into the JSON.
  std::lock_guard<std::mutex> lk(hub.mu);
  return jsonReply(listJSON(hub.steps));
}

webReply handleLogs(guiHub& hub) {
  std::lock_guard<std::mutex> lk(hub.mu);
  return jsonReply(listJSON(hub.logs));
}

webReply handleEvents(guiHub& hub) {
  webReply r;
  r.contentType = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-cache");
  // The server writes this subscriber's queued lines as frames for as long as the connection
  // lasts.
  r.stream = hub.subscribe();
  return r;
}

void launchTask(guiHub* hub) {
  // Step order matters: RunWebGUI waits for launches to reach 0, and stopWebServer sets
  // acceptEnded.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // lets the reply reach the page
  hub->signalDone();
  {
    // The listener is closed before the process is handed over.
    std::unique_lock<std::mutex> lk(hub->busyMu);
    hub->busyCv.wait(lk, [hub] { return hub->acceptEnded; });
  }
  LaunchCLI(hub->opts.LaunchArgs);  // a failed launch ends the run like a quit
  {
    std::lock_guard<std::mutex> lk(hub->busyMu);
    // Reached only when LaunchCLI returns; the drop to 0 lets RunWebGUI's wait finish.
    --hub->launches;
  }
  hub->busyCv.notify_all();
}

webReply handleLaunch(guiHub& hub, const std::string& method) {
  if (method != "POST") return plainError(405, "POST only");
  // Replacing the process now would cut the install off and leave its work folder behind.
  std::unique_lock<std::mutex> noInstall(hub.installMu, std::try_to_lock);
  if (!noInstall.owns_lock()) return plainError(409, "an install is still running");
  // After this, every install request gets 409, with NoLaunch too.
  hub.launchAccepted = true;
  if (hub.opts.NoLaunch) {
    webReply r = jsonReply({{"status", "skipped"}});
    // signalDone is put off until the reply has been written, so the page receives it before the
    // run ends.
    r.after = [&hub] { hub.signalDone(); };
    return r;
  }
  {
    std::lock_guard<std::mutex> lk(hub.busyMu);
    // The count is raised before the thread exists, so RunWebGUI can never see 0 between
    // acceptance and the launch.
    ++hub.launches;
  }
  try {
    std::thread(launchTask, &hub).detach();
  } catch (const std::system_error&) {
    // No thread for the launch: it failed, and the run ends as after a failed launch.
    {
      std::lock_guard<std::mutex> lk(hub.busyMu);
      --hub.launches;
    }
    hub.signalDone();
  }
  return jsonReply({{"status", "launching"}});
}

webReply handleQuit(guiHub& hub, const std::string& method) {
  // Quit also takes GET.
  if (method != "POST" && method != "GET") return plainError(405, "POST or GET");
  webReply r = jsonReply({{"status", "ok"}});
  r.after = [&hub] { hub.signalDone(); };
  return r;
}

namespace {

// Returns the first suffix in table order that matches the end of the path; unknown extensions get
// "application/octet-stream".
std::string contentTypeOf(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : types) {
    std::string e = ext;
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return type;
  }
  return "application/octet-stream";
}

}  // namespace

webReply handleStatic(const std::string& path) {
  // "/" maps to "index.html" and "/app.js" to "app.js"; a leading slash is dropped and nothing
  // else is changed.
  std::string want = path == "/" ? "index.html" : path.substr(path.empty() ? 0 : 1);
  // A linear, exact-name search: "/dir/" looks for "dir/" and ends in 404.
  for (const webFile& f : webContent()) {
    if (f.path == want) {
      webReply r;
      r.contentType = contentTypeOf(want);
      r.file = f.body;
      // The page's address carries the token: no request it makes may pass it on.
      r.headers.emplace_back("Referrer-Policy", "no-referrer");
      return r;
    }
  }
  return plainError(404, "404 page not found");
}

// Paths must match exactly. Status, steps, logs, events and options answer any method. An unknown
// /api/ path falls through to the page tree.
webReply routeRequest(guiHub& hub, const std::string& method, const std::string& path) {
  if (path == "/api/status") return handleStatus(hub);
  if (path == "/api/install/node") return handleInstallNode(hub, method);
  if (path == "/api/install/docker") return handleInstallDocker(hub, method);
  if (path == "/api/install/cli") return handleInstallCLI(hub, method);
  if (path == "/api/steps") return handleSteps(hub);
  if (path == "/api/logs") return handleLogs(hub);
  if (path == "/api/events") return handleEvents(hub);
  if (path == "/api/launch") return handleLaunch(hub, method);
  if (path == "/api/quit") return handleQuit(hub, method);
  if (path == "/api/options") return handleOptions(hub);
  return handleStatic(path);
}

}  // namespace installer
