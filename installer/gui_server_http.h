// The web installer's loopback HTTP server: listening, serving, and the stop with its deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "installer/gui_server_hub.h"
#include "utils/sys/error.h"

namespace installer {

// A server bound to 127.0.0.1 on a port of the system's choice, with the run's token, not yet
// serving. The hub and the server are never freed: worker threads may outlive the run until the
// process ends.
struct preparedServer {
  guiHub* hub = nullptr;
  std::string url;  // "http://127.0.0.1:PORT/?token=TOKEN"
  std::optional<sys::Error> err;
};
preparedServer prepareWebServer(const Options& opts);

// Serves on one I/O thread of its own; API handlers run on a thread per request.
void serveWebServer(guiHub& hub);

// Closes the listener and idle connections and refuses anything that arrives later, then waits
// up to `deadline` for requests still in progress to finish their replies. Event streams go on
// after it.
void stopWebServer(guiHub& hub, std::chrono::milliseconds deadline = std::chrono::seconds(3));

}  // namespace installer
