// The web installer's routes: JSON API, event stream and page files, as replies to be written.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installer/gui_server_hub.h"

namespace installer {

// A reply before it is written: a body, a page file, or an event stream fed by a subscriber
// queue. Only what the reply says goes here; the server adds the connection's own headers.
struct webReply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::optional<std::string_view> file;  // a page file's embedded bytes, sent without a copy
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<subscriber> stream;
  std::function<void()> after;  // runs once the reply has been written (or has failed)
};

// The plain-text error reply: status, text and a line end.
webReply plainError(int status, const std::string& text);
// A JSON reply through encodeJSON.
webReply jsonReply(const nlohmann::ordered_json& v);

// Who may call: the Host must name this server on loopback, an Origin must be this server's,
// and Sec-Fetch-Site, when sent, must be "same-origin" or "none".
struct requestHeaders {
  std::vector<std::string> host, origin, fetchSite, authorization;
};
bool allowedCaller(const requestHeaders& h, int port);

// The per-run token: 16 random bytes, base64url without padding.
std::optional<sys::Error> newToken(std::string& out);
std::string base64URL(const unsigned char* data, size_t size);
// Compares in a time that depends only on the length, so a guess learns nothing from the clock.
bool sameSecret(std::string_view a, std::string_view b);
// Whether the request carries the token: "Authorization: Bearer TOKEN" or the query's token=TOKEN.
bool carriesToken(const std::string& token, const std::string& query, const requestHeaders& h);

// The refusal of a request that may not reach the routes: an /api/ path without the token, or a
// caller other than the page. None when the request may go on.
std::optional<webReply> refuseRequest(const guiHub& hub, const std::string& path, const std::string& query,
                                      const requestHeaders& h);

// One event-stream frame: every line of text (split at CR, LF or CRLF) as a data line of one event.
std::string eventFrame(const std::string& text);

webReply handleStatus(guiHub& hub);
webReply handleOptions(guiHub& hub);
webReply handleInstallNode(guiHub& hub, const std::string& method);
webReply handleInstallDocker(guiHub& hub, const std::string& method);
webReply handleInstallCLI(guiHub& hub, const std::string& method);
webReply handleSteps(guiHub& hub);
webReply handleLogs(guiHub& hub);
webReply handleEvents(guiHub& hub);
webReply handleLaunch(guiHub& hub, const std::string& method);
webReply handleQuit(guiHub& hub, const std::string& method);
// The embedded page tree: "/" is index.html, other paths name files exactly.
webReply handleStatic(const std::string& path);

// A request that passed refuseRequest: the exact API paths, then the page tree.
webReply routeRequest(guiHub& hub, const std::string& method, const std::string& path);

// Pauses, gives the end signal, then hands the process to the CLI; counted in hub.launches.
void launchTask(guiHub* hub);

}  // namespace installer
