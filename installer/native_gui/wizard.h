// The installer window: the wizard record, its widgets, pages, installs on a worker and the launch.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "installer/native_gui_api.h"
#include "installer/options.h"
#include "installer/pipeline.h"
#include "utils/sys/error.h"

class QApplication;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace installer {

inline constexpr int nativeStepCount = 6;
inline constexpr const char* kAppId = "com.virel.lumo-erp-installer";
inline constexpr const char* kWindowTitle = "Virel ERP Installer";

// State of one window run. Everything but err is touched on the UI thread only.
struct nativeWizard {
  Options opts;
  GuiPipeline pipeline;
  QWidget* win = nullptr;
  QApplication* app = nullptr;
  int step = 0;
  StatusSnapshot status;
  std::vector<Step> history;
  bool busy = false;
  // Written by the launch task, or on the UI thread when a thread cannot start; read after waitLaunch.
  std::optional<sys::Error> err;
  QVBoxLayout* body = nullptr;
  QLabel* nav = nullptr;
  QLabel* statusL = nullptr;
  QPushButton* primary = nullptr;
  QPushButton* second = nullptr;
  QPushButton* skipBtn = nullptr;
  QPushButton* quitBtn = nullptr;

  // Current tap actions of primary and second; the buttons call whatever is bound here.
  std::function<void()> primaryTap;
  std::function<void()> secondTap;
  std::thread launcher;
  // Cleared when the wizard goes away, so a late install completion touches nothing.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  nativeWizard() = default;
  nativeWizard(const nativeWizard&) = delete;
  nativeWizard& operator=(const nativeWizard&) = delete;
  ~nativeWizard();

  QWidget* build();
  void setBusy(bool v);
  void render();
  void onPrimary();
  void onSkip();
  void runInstall(const std::string& msg, std::function<Step()> fn, bool advance);
  void onLaunch();
  // Waits until a started launch has replaced the process or stored its error.
  void waitLaunch();

 private:
  void moveOn();
  void completeInstall(const Step& s, const StatusSnapshot& fresh, bool advance);
  void showError(const std::string& text);
  void quit();
  // Ends the run with this error, as a failed launch does.
  void endRun(const sys::Error& e);
};

// The one window: titled, 560 by 420, fixed size, centred on the primary screen.
QWidget* newInstallerWindow();

// The whole window run: probes the display, creates the application and the window, runs the
// event loop, waits for a started launch, and gives the launch error if there is one.
std::optional<sys::Error> runWindow(const GuiPipeline& pipeline, const Options& opts);

}  // namespace installer
