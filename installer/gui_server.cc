// The web front-end: the installer served to the user's browser on loopback.
#include "installer/gui_server.h"

#include "installer/gui_server_http.h"
#include "installer/ui.h"
#include "utils/sys/limits.h"
#include "utils/sys/process.h"

namespace installer {

std::optional<sys::Error> openBrowser(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  return sys::Start(sys::Command{opener, {url}, sys::Input::Null, sys::Output::Null});
}

std::optional<sys::Error> RunWebGUI(Options opts) {
  // Every connection holds a descriptor; the small default soft limit would stop accepting early.
  sys::RaiseOpenFileLimit();
  preparedServer srv = prepareWebServer(opts);
  if (srv.err) return srv.err;
  guiHub& hub = *srv.hub;

  printInstallerBanner();
  printLine("Web installer: " + srv.url);
  printLine("Press Ctrl+C or use Quit in the UI to exit.");
  printLine("");
  if (openBrowser(srv.url)) printLine("Could not open browser automatically. Open this URL: " + srv.url);

  serveWebServer(hub);
  hub.waitDone();
  stopWebServer(hub);
  // An accepted launch either replaces the process or fails before the run may end.
  std::unique_lock<std::mutex> lk(hub.busyMu);
  hub.busyCv.wait(lk, [&] { return hub.launches == 0; });
  return std::nullopt;
}

}  // namespace installer
