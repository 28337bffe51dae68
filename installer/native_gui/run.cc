// The window run: display probe, toolkit start-up with its own argv, the event loop, the launch wait.
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>
#include <string>

#include "installer/native_gui/wizard.h"

namespace installer {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool waylandPluginPresent() {
  QDir dir(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
  return !dir.entryList({"libqwayland*.so"}, QDir::Files).isEmpty();
}

// The toolkit aborts when it cannot reach a display, so check for one first. An explicit
// platform other than xcb (offscreen, wayland...) is left to the toolkit and its fatal handler.
std::optional<sys::Error> probeDisplay() {
  std::string platform = env("QT_QPA_PLATFORM");
  if (!platform.empty() && platform.rfind("xcb", 0) != 0) return std::nullopt;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  bool ok = c && xcb_connection_has_error(c) == 0;
  if (c) xcb_disconnect(c);
  if (ok) return std::nullopt;
  // A Wayland session without X: the toolkit may still open its window through its Wayland plugin.
  if (platform.empty() && !env("WAYLAND_DISPLAY").empty() && waylandPluginPresent()) return std::nullopt;
  return sys::Error{"cannot open window: no display available (use --terminal or --web instead)", nullptr};
}

// Fatal toolkit messages end the run like any front-end error, instead of abort() and a core.
GuiPipeline* fatalPipeline = nullptr;
QtMessageHandler previousHandler = nullptr;

// The toolkit's own threads (its X event reader, its D-Bus connection) give no result to check, and
// it waits on them right after a failed start: that warning is the only sign before the wait.
const QLatin1StringView kThreadStartFailed("QThread::start: Thread creation error");

// The system's reason that the warning gives in brackets after its text.
QString threadStartReason(const QString& msg) {
  QString reason = msg.mid(kThreadStartFailed.size()).trimmed();
  if (reason.startsWith('(') && reason.endsWith(')')) reason = reason.mid(1, reason.size() - 2);
  return reason.isEmpty() ? msg : reason;
}

void messageHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (fatalPipeline && fatalPipeline->Die) {
    if (type == QtFatalMsg) {
      QString text = msg.trimmed();
      text.replace('\n', ' ');
      fatalPipeline->Die(sys::Error{"cannot open window: " + text.toStdString(), nullptr});
    }
    if (msg.startsWith(kThreadStartFailed)) {
      fatalPipeline->Die(sys::Error{
          "cannot start a thread of the window's toolkit: " + threadStartReason(msg).toStdString(), nullptr});
    }
  }
  if (previousHandler) previousHandler(type, ctx, msg);
}

}  // namespace

QWidget* newInstallerWindow() {
  auto* win = new QWidget;
  win->setWindowTitle(kWindowTitle);
  win->resize(560, 420);
  win->setFixedSize(560, 420);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    win->move(screen->availableGeometry().center() - win->rect().center());
  }
  return win;
}

std::optional<sys::Error> runWindow(const GuiPipeline& pipeline, const Options& opts) {
  if (auto e = probeDisplay()) return e;
  fatalPipeline = new GuiPipeline(pipeline);
  previousHandler = qInstallMessageHandler(messageHandler);

  // Its own argv: with the real one the toolkit would eat the CLI's pass-through arguments.
  static int argc = 1;
  static char name[] = "lumo-erp-installer";
  static char* argv[] = {name, nullptr};
  QGuiApplication::setDesktopFileName(kAppId);
  // Neither the application nor the wizard is destroyed: an install worker may still be running
  // when the window closes, and the process ends right after this returns.
  auto* app = new QApplication(argc, argv);
  QWidget* win = newInstallerWindow();
  auto* w = new nativeWizard;
  w->opts = opts;
  w->pipeline = pipeline;
  w->win = win;
  w->app = app;
  QWidget* root = w->build();
  auto* content = new QVBoxLayout(win);
  content->setContentsMargins(0, 0, 0, 0);
  content->addWidget(root);
  win->show();
  QApplication::exec();
  w->waitLaunch();
  return w->err;
}

}  // namespace installer
