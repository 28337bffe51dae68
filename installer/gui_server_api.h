// The web installer's routes: JSON API, event stream and page files, as replies to be written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "installer/gui_server_hub.h"

namespace installer {

// A reply before it is written: a body, or an event stream fed by a subscriber queue.
struct webReply {
  int status = 200;
  std::string contentType;
  std::string body;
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
  std::vector<std::string> host, origin, fetchSite;
};
bool allowedCaller(const requestHeaders& h, int port);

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

// Every request: the caller check, the exact API paths, then the page tree.
webReply routeRequest(guiHub& hub, const std::string& method, const std::string& path,
                      const requestHeaders& h);

// Pauses, gives the end signal, then hands the process to the CLI; counted in hub.launches.
void launchTask(guiHub* hub);

}  // namespace installer
