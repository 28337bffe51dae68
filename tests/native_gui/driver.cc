// Preloaded into the real installer by tests: clicks through the window like a user would.
// LUMO_GUI_DRIVER=launch presses the primary button once per page, up to "Launch lumo-erp";
// LUMO_GUI_DRIVER=open closes the window once it has been described;
// LUMO_GUI_DRIVER=close-during-install closes the window while the install of the page named by
// LUMO_GUI_DRIVER_PAGE (the CLI's, "Step 5 of 6", by default) runs, once the file named by
// LUMO_GUI_DRIVER_WAIT_FILE exists (a fake npm, or the test, makes it).
// LUMO_GUI_DRIVER_NPROC_PAGE names a page ("Step 5 of 6") on which the soft process limit is
// lowered to 1 just before the primary button is pressed: for a user other than root, no thread or
// process can then be started.
#include <sys/resource.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const QString& line) {
  std::fprintf(stderr, "driver: %s\n", line.toUtf8().constData());
  std::fflush(stderr);
}

QWidget* installerWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == "Virel ERP Installer") return w;
  }
  return nullptr;
}

void lowerProcessLimit() {
  struct rlimit l;
  if (::getrlimit(RLIMIT_NPROC, &l) != 0) {
    say(QString("getrlimit: ") + std::strerror(errno));
    return;
  }
  l.rlim_cur = 1;
  if (::setrlimit(RLIMIT_NPROC, &l) != 0) say(QString("setrlimit: ") + std::strerror(errno));
}

struct Driver {
  std::string mode;
  QTimer timer;
  QString clickedOn;  // the page whose primary button was pressed last
  bool described = false;

  void tick() {
    QWidget* win = installerWindow();
    if (!win) return;
    if (!described) {
      described = true;
      QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
      bool fixed = win->minimumSize() == win->maximumSize();
      bool centred = (win->frameGeometry().center() - screen.center()).manhattanLength() <= 4;
      say(QString("window %1x%2%3%4 %5 %6")
              .arg(win->width())
              .arg(win->height())
              .arg(fixed ? " fixed" : "")
              .arg(centred ? " centred" : "")
              .arg(win->layoutDirection() == Qt::LeftToRight ? "ltr" : "rtl")
              .arg(QGuiApplication::desktopFileName()));
      if (mode == "open") {
        timer.stop();
        win->close();
        return;
      }
    }
    auto* nav = win->findChild<QLabel*>("nav");
    auto* primary = win->findChild<QPushButton*>("primary");
    auto* status = win->findChild<QLabel*>("statusL");
    if (!nav || !primary || !status) return;
    // A failure would leave the run waiting for a user: report it and end the run instead.
    if (auto* box = win->findChild<QMessageBox*>("errorDialog"); box && box->isVisible()) {
      say("error dialog: " + box->text());
      timer.stop();
      win->close();
      return;
    }
    QString page = nav->text();
    if (mode == "close-during-install" && page == qEnvironmentVariable("LUMO_GUI_DRIVER_PAGE", "Step 5 of 6") &&
        clickedOn == page &&
        status->text().startsWith("Installing ") && QFile::exists(qEnvironmentVariable("LUMO_GUI_DRIVER_WAIT_FILE"))) {
      say("closing");
      timer.stop();
      win->close();
      return;
    }
    if (page == clickedOn || !primary->isEnabled()) return;
    say(page + ": " + primary->text());
    clickedOn = page;
    if (page == qEnvironmentVariable("LUMO_GUI_DRIVER_NPROC_PAGE")) lowerProcessLimit();
    primary->click();
    if (page == "Step 6 of 6") timer.stop();
  }
};

void start() {
  const char* mode = std::getenv("LUMO_GUI_DRIVER");
  if (!mode) return;
  // Only the installer itself is driven: npm, node and the launched CLI must not load the driver.
  ::unsetenv("LD_PRELOAD");
  auto* d = new Driver;
  d->mode = mode;
  QObject::connect(&d->timer, &QTimer::timeout, [d] { d->tick(); });
  d->timer.start(10);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start)
