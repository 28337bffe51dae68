// The window's widgets, pages and actions, driven through real clicks on Qt's offscreen platform.
#include "installer/native_gui/wizard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "installer/native_gui_api.h"
#include "tests/support/support.h"

namespace installer {
namespace {

// One application for the whole test process, made on first use (never while tests are listed).
QApplication& App() {
  static QApplication* app = [] {
    // The toolkit wants a private runtime folder; this one goes away with the test process.
    static testsupport::TempDir runtime;
    if (!std::getenv("XDG_RUNTIME_DIR")) ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    static int argc = 1;
    static char name[] = "native_gui_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until done() holds, or false after the bound.
bool WaitUntil(const std::function<bool()>& done, int ms = 90000) {
  QTimer guard;
  guard.setSingleShot(true);
  guard.start(ms);
  while (!done()) {
    if (!guard.isActive()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// A wizard in its window; the pipeline starts as the real one and tests replace calls.
struct Rig {
  std::unique_ptr<nativeWizard> w = std::make_unique<nativeWizard>();
  QWidget* win = nullptr;

  explicit Rig(const Options& opts = {}, GuiPipeline p = RealGuiPipeline()) {
    App();
    w->opts = opts;
    w->pipeline = std::move(p);
    w->app = &App();
    win = newInstallerWindow();
    w->win = win;
  }
  void Build() {
    QWidget* root = w->build();
    auto* box = new QVBoxLayout(win);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(root);
    win->show();
  }
  // Builds, then draws the given page as if the user had moved there.
  void BuildOn(int step) {
    Build();
    w->step = step;
    w->render();
  }
  ~Rig() {
    w.reset();
    delete win;
  }
  void Click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
  // Texts of the page's labels, top to bottom (the Environment form row by row).
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (QLabel* l : w->body->parentWidget()->findChildren<QLabel*>()) out.push_back(l->text().toStdString());
    return out;
  }
  // Plain, unwrapped and on screen at once.
  bool AllPlain() const {
    for (QLabel* l : w->body->parentWidget()->findChildren<QLabel*>()) {
      if (l->textFormat() != Qt::PlainText || l->wordWrap() || !l->isVisible()) return false;
    }
    return true;
  }
  std::string Status() const { return w->statusL->text().toStdString(); }
  QMessageBox* Dialog() const { return win->findChild<QMessageBox*>("errorDialog"); }
  bool WaitIdle() {
    return WaitUntil([this] { return !w->busy; });
  }
};

StatusSnapshot Machine(bool nodeOK, bool dockerOK, bool diskOK) {
  StatusSnapshot s;
  s.Platform = "linux/amd64 (debian)";
  s.NodeOK = nodeOK;
  s.NodeDetail = nodeOK ? "v20.11.1" : "not installed — run: erp setup";
  s.DockerOK = dockerOK;
  s.DockerDetail = dockerOK ? "installed (engine running)" : "not installed — run: erp setup";
  s.DockerName = "Docker Desktop";
  s.DiskOK = diskOK;
  s.DiskDetail = diskOK ? "120.0GB free (need 4.0GB)" : "1.0GB free (need 4.0GB)";
  return s;
}

// The real probes on an empty PATH of fake programs, with a private temporary folder.
struct FakeMachine {
  testsupport::TempDir tmp;
  testsupport::FakeBin bin;
  testsupport::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
};

// A pipeline whose snapshot is the given one and whose installs succeed without running anything.
GuiPipeline FakePipeline(const StatusSnapshot& s) {
  GuiPipeline p = RealGuiPipeline();
  p.CollectStatus = [s] { return s; };
  p.EnsureNode = [](bool) { return Step{"Node.js", "installed", "v22.0.0", ""}; };
  p.EnsureDocker = [](bool) { return Step{"Docker Desktop", "installed", "Docker Desktop installed", ""}; };
  p.InstallCLIPackage = [](const std::string& spec, bool) { return Step{"@lumo-erp/cli", "installed", spec, ""}; };
  p.MustLookPath = [] { return std::optional<sys::Error>(); };
  p.LaunchCLI = [](const std::vector<std::string>&) { return std::optional<sys::Error>(sys::Error{"no launch here", nullptr}); };
  return p;
}

Options SkipDocker() {
  Options o;
  o.SkipDocker = true;
  return o;
}
Options NoLaunch() {
  Options o;
  o.NoLaunch = true;
  return o;
}
Options Version(const std::string& v) {
  Options o;
  o.CLIVersion = v;
  return o;
}

std::string ArtifactPath(const std::string& name) {
  QDir().mkpath(LUMO_ARTIFACT_DIR);
  return std::string(LUMO_ARTIFACT_DIR) + "/" + name;
}

TEST(NativeWindow, OpensFixedSizeCentredOnPageOneWithContinueLeftAndQuitRight) {
  Rig r(Options{}, FakePipeline(Machine(true, true, true)));
  r.Build();
  EXPECT_EQ(r.win->windowTitle(), "Virel ERP Installer");
  EXPECT_EQ(r.win->size(), QSize(560, 420));
  EXPECT_EQ(r.win->minimumSize(), QSize(560, 420));
  EXPECT_EQ(r.win->maximumSize(), QSize(560, 420));
  QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
  EXPECT_LE((r.win->frameGeometry().center() - centre).manhattanLength(), 4);

  auto* header = r.win->findChild<QLabel*>("header");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->textFormat(), Qt::MarkdownText);
  EXPECT_EQ(header->text().toStdString(), "## Virel ERP Installer\nNode.js · Docker · `@lumo-erp/cli`");
  EXPECT_EQ(r.w->nav->text().toStdString(), "Step 1 of 6");
  EXPECT_TRUE(r.w->statusL->wordWrap());
  EXPECT_TRUE(r.w->primary->isDefault());

  EXPECT_TRUE(r.w->primary->isVisible());
  EXPECT_TRUE(r.w->quitBtn->isVisible());
  EXPECT_FALSE(r.w->second->isVisible());
  EXPECT_FALSE(r.w->skipBtn->isVisible());
  EXPECT_EQ(r.w->quitBtn->text(), "Quit");
  EXPECT_LT(r.w->primary->mapTo(r.win, QPoint()).x(), 100);
  EXPECT_GT(r.w->quitBtn->mapTo(r.win, QPoint()).x(), 400);
  // Top to bottom: header, nav, page, status label, action row.
  auto y = [&](QWidget* wdg) { return wdg->mapTo(r.win, QPoint()).y(); };
  EXPECT_LT(y(header), y(r.w->nav));
  EXPECT_LT(y(r.w->nav), y(r.w->body->parentWidget()));
  EXPECT_LT(y(r.w->body->parentWidget()), y(r.w->statusL));
  EXPECT_LT(y(r.w->statusL), y(r.w->primary));
}

TEST(NativeWindow, TheFirstSnapshotIsTakenBeforeAnyWidgetOfTheWizard) {
  App();
  size_t before = 0, during = 0;
  bool shownDuring = true;
  GuiPipeline p = FakePipeline(Machine(true, true, true));
  Rig* rig = nullptr;
  p.CollectStatus = [&] {
    during = QApplication::allWidgets().size();
    shownDuring = rig->win->isVisible();
    return Machine(true, true, true);
  };
  Rig r(Options{}, p);
  rig = &r;
  before = QApplication::allWidgets().size();
  r.Build();
  EXPECT_EQ(during, before);
  EXPECT_FALSE(shownDuring);
  EXPECT_EQ(r.w->step, 0);
}

TEST(NativeWindow, EachPageShowsItsLabelsButtonsAndStatus) {
  const std::string welcome =
      "This installer sets up Node.js, Docker, and @lumo-erp/cli,\nthen optionally launches the Virel ERP CLI.";
  struct {
    std::string name;
    StatusSnapshot s;
    Options o;
    int step;
    std::vector<Step> history;
    std::vector<std::string> labels;
    std::string status;
    std::string primary;
    std::string second;  // empty: hidden
    bool skip;
  } cases[] = {
      {"welcome", Machine(true, true, true), {}, 0, {}, {"Welcome", welcome}, "", "Continue", "", false},
      {"environment", Machine(true, true, true), {}, 1, {},
       {"Environment", "Platform", "linux/amd64 (debian)", "Disk", "120.0GB free (need 4.0GB)", "Node", "v20.11.1",
        "Docker Desktop", "installed (engine running)"},
       "", "Continue", "", false},
      {"environment, low disk", Machine(false, false, false), SkipDocker(), 1, {},
       {"Environment", "Platform", "linux/amd64 (debian)", "Disk", "1.0GB free (need 4.0GB)", "Node",
        "not installed — run: erp setup", "Docker Desktop", "not installed — run: erp setup"},
       "Low disk space — installs may fail.", "Continue", "", false},
      {"node ready", Machine(true, false, true), {}, 2, {}, {"Node.js", "v20.11.1"}, "", "Continue", "", false},
      {"node missing", Machine(false, false, true), {}, 2, {}, {"Node.js", "not installed — run: erp setup"}, "",
       "Install Node.js", "", false},
      {"docker skipped though ready", Machine(true, true, true), SkipDocker(), 3, {},
       {"Docker Desktop", "Docker install skipped (--skip-docker)."}, "", "Continue", "", false},
      {"docker ready", Machine(true, true, true), {}, 3, {}, {"Docker Desktop", "installed (engine running)"}, "",
       "Continue", "", false},
      {"docker missing", Machine(true, false, true), {}, 3, {}, {"Docker Desktop", "not installed — run: erp setup"},
       "", "Install", "", true},
      {"cli, default version", Machine(true, true, true), {}, 4, {},
       {"Install @lumo-erp/cli", "Package: @lumo-erp/cli@latest"}, "", "Install CLI", "", false},
      {"cli, given version", Machine(true, true, true), Version(" next "), 4, {},
       {"Install @lumo-erp/cli", "Package: @lumo-erp/cli@next"}, "", "Install CLI", "", false},
      {"finish with launch", Machine(true, true, true), {}, 5,
       {{"Node.js", "fail", "download failed", "boom"}, {"Node.js", "installed", "v22.0.0", ""},
        {"Docker Desktop", "skipped", "skipped by user", ""}},
       {"Finish",
        "• Node.js — fail (download failed)\n• Node.js — installed (v22.0.0)\n"
        "• Docker Desktop — skipped (skipped by user)"},
       "", "Launch lumo-erp", "Done", false},
      {"finish, no launch, no history", Machine(true, true, true), NoLaunch(), 5, {}, {"Finish", ""}, "",
       "Done", "", false},
  };
  for (const auto& c : cases) {
    Rig r(c.o, FakePipeline(c.s));
    r.Build();
    r.w->step = c.step;
    r.w->history = c.history;
    r.w->statusL->setText("left over");
    r.w->render();
    EXPECT_EQ(r.w->nav->text().toStdString(), "Step " + std::to_string(c.step + 1) + " of 6") << c.name;
    EXPECT_EQ(r.Labels(), c.labels) << c.name;
    EXPECT_TRUE(r.AllPlain()) << c.name;
    EXPECT_EQ(r.Status(), c.status) << c.name;
    EXPECT_EQ(r.w->primary->text().toStdString(), c.primary) << c.name;
    EXPECT_EQ(r.w->second->isVisible(), !c.second.empty()) << c.name;
    if (!c.second.empty()) {
      EXPECT_EQ(r.w->second->text().toStdString(), c.second) << c.name;
    }
    EXPECT_EQ(r.w->skipBtn->isVisible(), c.skip) << c.name;
    EXPECT_TRUE(r.w->quitBtn->isVisible()) << c.name;
    if (c.skip) {
      EXPECT_LT(r.w->skipBtn->x(), r.w->quitBtn->x() - 200) << c.name;
    }
    if (c.step == 1 && c.s.DiskOK) r.win->grab().save(QString::fromStdString(ArtifactPath("environment.png")));
    if (c.step == 5 && !c.o.NoLaunch) r.win->grab().save(QString::fromStdString(ArtifactPath("finish.png")));
  }
}

// Walks from page 1 to Finish by clicking, and checks what each stage recorded.
TEST(NativeWindow, ClicksWalkThePagesAndRecordOneStepPerStage) {
  struct {
    std::string name;
    StatusSnapshot s;
    Options o;
    std::vector<std::string> clicks;  // "primary" or "skip", from page 1 on
    std::vector<std::string> history;
    std::string nodeInstallStatus;  // the status the Node.js install ends with
  } cases[] = {
      {"all ready", Machine(true, true, true), {}, {"primary", "primary", "primary", "primary", "primary"},
       {"Node.js|ok|v20.11.1", "Docker Desktop|ok|installed (engine running)",
        "@lumo-erp/cli|installed|@lumo-erp/cli@latest"},
       "installed"},
      {"skip-docker wins over ready", Machine(true, true, true), SkipDocker(),
       {"primary", "primary", "primary", "primary", "primary"},
       {"Node.js|ok|v20.11.1", "Docker Desktop|skipped|--skip-docker", "@lumo-erp/cli|installed|@lumo-erp/cli@latest"},
       "installed"},
      {"install node, skip docker", Machine(false, false, true), {}, {"primary", "primary", "primary", "skip", "primary"},
       {"Node.js|installed|v22.0.0", "Docker Desktop|skipped|skipped by user",
        "@lumo-erp/cli|installed|@lumo-erp/cli@latest"},
       "installed"},
      {"install docker", Machine(true, false, true), {}, {"primary", "primary", "primary", "primary", "primary"},
       {"Node.js|ok|v20.11.1", "Docker Desktop|installed|Docker Desktop installed",
        "@lumo-erp/cli|installed|@lumo-erp/cli@latest"},
       "installed"},
      // Only "fail" keeps the page.
      {"node install warns", Machine(false, true, true), {}, {"primary", "primary", "primary", "primary", "primary"},
       {"Node.js|warn|v22.0.0", "Docker Desktop|ok|installed (engine running)",
        "@lumo-erp/cli|installed|@lumo-erp/cli@latest"},
       "warn"},
  };
  for (const auto& c : cases) {
    GuiPipeline p = FakePipeline(c.s);
    p.EnsureNode = [status = c.nodeInstallStatus](bool) { return Step{"Node.js", status, "v22.0.0", ""}; };
    Rig r(c.o, p);
    r.Build();
    int page = 0;
    for (const auto& click : c.clicks) {
      // Skip does nothing away from the Docker page.
      if (page != 3) {
        r.Click(r.w->skipBtn);
        r.w->onSkip();
        ASSERT_EQ(r.w->step, page) << c.name;
      }
      r.Click(click == "skip" ? r.w->skipBtn : r.w->primary);
      ASSERT_TRUE(r.WaitIdle()) << c.name;
      ASSERT_EQ(r.w->step, page + 1) << c.name << " after " << click << " on page " << page;
      ++page;
    }
    std::vector<std::string> got;
    for (const Step& s : r.w->history) {
      EXPECT_EQ(s.Error, "") << c.name;
      got.push_back(s.Name + "|" + s.Status + "|" + s.Detail);
    }
    EXPECT_EQ(got, c.history) << c.name;
    EXPECT_EQ(r.w->nav->text(), "Step 6 of 6") << c.name;
  }
}

// An install that waits for the test to let it finish.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    ++calls;
    cv.wait(lock, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(NativeWindow, BusyDisablesAllFourButtonsAndIgnoresEveryTap) {
  auto gate = std::make_shared<Gate>();
  GuiPipeline p = FakePipeline(Machine(false, false, true));
  p.EnsureNode = [gate](bool) {
    gate->Wait();
    return Step{"Node.js", "installed", "v22.0.0", ""};
  };
  Rig r(Options{}, p);
  r.BuildOn(2);
  r.Click(r.w->primary);
  EXPECT_TRUE(r.w->busy);
  EXPECT_EQ(r.Status(), "Installing Node.js…");
  for (QPushButton* b : {r.w->primary, r.w->skipBtn, r.w->second, r.w->quitBtn}) EXPECT_FALSE(b->isEnabled());
  // A second tap, also straight into the handlers, changes nothing.
  r.Click(r.w->primary);
  r.Click(r.w->quitBtn);
  r.w->onPrimary();
  r.w->onSkip();
  r.w->onLaunch();
  EXPECT_EQ(r.w->step, 2);
  EXPECT_TRUE(r.w->history.empty());
  // The window keeps drawing while the worker runs.
  EXPECT_FALSE(r.win->grab().isNull());
  gate->Open();
  ASSERT_TRUE(r.WaitIdle());
  EXPECT_EQ(gate->calls, 1);
  EXPECT_EQ(r.w->history.size(), 1u);
  EXPECT_EQ(r.w->step, 3);
  for (QPushButton* b : {r.w->primary, r.w->skipBtn, r.w->second, r.w->quitBtn}) EXPECT_TRUE(b->isEnabled());

  // Unlocking enables hidden buttons without showing them.
  r.w->setBusy(true);
  r.w->setBusy(false);
  EXPECT_TRUE(r.w->second->isEnabled());
  EXPECT_FALSE(r.w->second->isVisible());
}

// A `docker info` that, once armed, tells the test it has started and then waits until the test
// lets it answer; after 60 s it gives up and the probe fails.
struct SlowDockerInfo {
  std::string armed, started, gate;
  int startedFd = -1;

  explicit SlowDockerInfo(FakeMachine& m)
      : armed(m.tmp.file("armed")), started(m.tmp.file("started")), gate(m.tmp.file("gate")) {
    EXPECT_EQ(::mkfifo(started.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Held open for reading, so the fake's write never waits for the test.
    startedFd = ::open(started.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    m.bin.Add("docker", "if [ \"$1\" = info ] && [ -e '" + armed + "' ]; then\n  exec 3<>'" + gate + "'\n  echo started > '" +
                            started + "'\n  /usr/bin/timeout 60 /bin/sh -c 'read _' <&3 || exit 1\nfi\nexit 0");
  }
  ~SlowDockerInfo() {
    Release();
    ::close(startedFd);
  }
  void Arm() { testsupport::WriteFile(armed, ""); }
  bool WaitStarted() {
    pollfd p{startedFd, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1;
  }
  // Lets a waiting probe answer; later ones answer at once.
  void Release() {
    ::unlink(armed.c_str());
    int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // nobody waits
    EXPECT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  }
};

// Runs a function when the thread that set it ends.
struct AtThreadExit {
  std::function<void()> fn;
  ~AtThreadExit() {
    if (fn) fn();
  }
};

// The user clicks the greyed "Install CLI" button while the probes after the install run: those
// clicks must not become "Launch lumo-erp" once the Finish page is drawn. Either they reach the
// window during the install, or they are still queued behind the install's completion.
TEST(NativeWindow, ClicksMadeWhileBusyAreDroppedNotReplayedOnTheNextPage) {
  for (bool queuedBehindCompletion : {false, true}) {
    SCOPED_TRACE(queuedBehindCompletion ? "queued behind the completion" : "during the probes");
    FakeMachine m;
    m.bin.Add("node", "echo v20.11.1");
    SlowDockerInfo docker(m);
    GuiPipeline p = FakePipeline(Machine(true, true, true));
    std::mutex mu;
    std::condition_variable cv;
    bool posted = false;
    std::atomic<bool> markerRan{false};
    QObject marker;
    std::vector<std::unique_ptr<QEvent>> clicks;
    Rig* rig = nullptr;
    // Posts the clicks, then a marker behind them: once it has run, the clicks were delivered.
    auto postClicks = [&] {
      for (auto& e : clicks) QCoreApplication::postEvent(rig->w->primary, e.release());
      QMetaObject::invokeMethod(&marker, [&] { markerRan = true; }, Qt::QueuedConnection);
      std::lock_guard<std::mutex> lock(mu);
      posted = true;
      cv.notify_all();
    };
    p.CollectStatus = RealGuiPipeline().CollectStatus;
    p.InstallCLIPackage = [&](const std::string& spec, bool) {
      // By the time the install's worker ends, its completion is queued: the clicks go in behind it.
      if (queuedBehindCompletion) {
        thread_local AtThreadExit hook;
        hook.fn = postClicks;
      }
      return Step{"@lumo-erp/cli", "installed", spec, ""};
    };
    int lookups = 0;
    p.MustLookPath = [&lookups] {
      ++lookups;
      return std::optional<sys::Error>(sys::Error{"lumo-erp not found", nullptr});
    };
    Rig r(Options{}, p);
    rig = &r;
    r.BuildOn(4);
    QPoint at = r.w->primary->rect().center();
    QPointF global = r.w->primary->mapToGlobal(QPointF(at));
    clicks.emplace_back(new QMouseEvent(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton,
                                        Qt::LeftButton, Qt::NoModifier));
    clicks.emplace_back(new QMouseEvent(QEvent::MouseButtonRelease, QPointF(at), global, Qt::LeftButton,
                                        Qt::NoButton, Qt::NoModifier));

    docker.Arm();
    std::thread helper([&] {
      if (!docker.WaitStarted()) return;
      if (!queuedBehindCompletion) postClicks();
      docker.Release();
    });
    r.Click(r.w->primary);
    EXPECT_EQ(r.Status(), "Installing @lumo-erp/cli@latest…");
    if (queuedBehindCompletion) {
      // The window takes no event until both the completion and the clicks are queued.
      std::unique_lock<std::mutex> lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return posted; })) << "the clicks were never posted";
    }
    bool done = WaitUntil([&] { return markerRan && r.w->history.size() == 1; }, 60000);
    docker.Release();
    helper.join();
    ASSERT_TRUE(done) << "marker " << markerRan << ", steps " << r.w->history.size() << ", status " << r.Status();

    EXPECT_EQ(lookups, 0) << "a click made while busy acted on the Finish page";
    EXPECT_EQ(r.w->step, 5);
    EXPECT_EQ(r.w->primary->text(), "Launch lumo-erp");
    EXPECT_FALSE(r.w->busy);
    EXPECT_TRUE(r.w->status.DockerOK);  // the gated probe answered
    // A click made now acts.
    r.Click(r.w->primary);
    EXPECT_EQ(lookups, 1);
    ASSERT_NE(r.Dialog(), nullptr);
    r.Dialog()->close();
  }
}

// Failures through the real pipeline (no Node.js, an unreachable release host) and through steps
// whose texts would be markup if they were not plain.
TEST(NativeWindow, AFailedInstallKeepsThePageAndShowsTheCause) {
  struct {
    std::string name;
    bool real;
    int page;
    Step step;  // the fake install's result
    std::string dialogPrefix;
    std::string primary;
  } cases[] = {
      {"real node install", true, 2, {}, "Node.js: ", "Install Node.js"},
      {"blank error shows the detail", false, 2, {"Node.js", "fail", "<b>bold</b> detail", "  "},
       "Node.js: <b>bold</b> detail", "Install Node.js"},
      {"docker engine", false, 3, {"Docker Engine", "fail", "apk failed", "exit status 1"},
       "Docker Engine: exit status 1", "Install"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    testsupport::ScopedEnv host("LUMO_TEST_NODE_DIST_URL", "http://127.0.0.1:9");
    GuiPipeline p = RealGuiPipeline();
    if (!c.real) {
      p = FakePipeline(Machine(false, false, true));
      p.EnsureNode = p.EnsureDocker = [s = c.step](bool) { return s; };
    }
    Rig r(Options{}, p);
    r.BuildOn(c.page);
    ASSERT_EQ(r.w->primary->text().toStdString(), c.primary) << c.name;
    r.Click(r.w->primary);
    ASSERT_TRUE(r.WaitIdle()) << c.name;
    ASSERT_EQ(r.w->history.size(), 1u) << c.name;
    const Step& s = r.w->history[0];
    EXPECT_EQ(s.Status, "fail") << c.name;
    std::string t = firstNonEmpty(s.Error, s.Detail);
    EXPECT_FALSE(t.empty()) << c.name;
    EXPECT_EQ(r.Status(), t) << c.name;
    EXPECT_EQ(r.w->statusL->textFormat(), Qt::PlainText);
    QMessageBox* box = r.Dialog();
    ASSERT_NE(box, nullptr) << c.name;
    EXPECT_TRUE(box->isVisible()) << c.name;
    EXPECT_TRUE(box->isModal() || box->windowModality() != Qt::NonModal) << c.name;
    EXPECT_EQ(box->text().toStdString(), s.Name + ": " + t) << c.name;
    EXPECT_EQ(box->text().toStdString().rfind(c.dialogPrefix, 0), 0u) << c.name;
    EXPECT_EQ(box->textFormat(), Qt::PlainText) << c.name;
    // Same page, as drawn, buttons usable again.
    EXPECT_EQ(r.w->step, c.page) << c.name;
    EXPECT_EQ(r.w->primary->text().toStdString(), c.primary) << c.name;
    EXPECT_TRUE(r.w->primary->isEnabled()) << c.name;
    EXPECT_EQ(r.w->skipBtn->isVisible() && r.w->skipBtn->isEnabled(), c.page == 3) << c.name;
    box->close();
  }
}

TEST(NativeWindow, AfterAnInstallThePageIsDrawnFromAFreshSnapshot) {
  FakeMachine m;
  testsupport::FakeBin& bin = m.bin;
  GuiPipeline p = RealGuiPipeline();
  int installs = 0;
  // "Installing" Node.js puts node and a working docker on PATH: the next page must see both.
  p.EnsureNode = [&bin, &installs](bool) {
    ++installs;
    bin.Add("node", "echo v22.1.0");
    bin.Add("docker", "echo fake docker");
    return Step{"Node.js", "installed", "v22.1.0", ""};
  };
  Rig r(Options{}, p);
  r.Build();
  EXPECT_FALSE(r.w->status.NodeOK);
  EXPECT_FALSE(r.w->status.DockerOK);
  r.w->step = 2;
  r.w->render();
  r.Click(r.w->primary);
  ASSERT_TRUE(r.WaitIdle());
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(r.w->step, 3);
  EXPECT_TRUE(r.w->status.DockerOK);
  EXPECT_EQ(r.w->primary->text(), "Continue");
  EXPECT_FALSE(r.w->skipBtn->isVisible());
  EXPECT_EQ(r.Labels()[1], r.w->status.DockerDetail);
}

TEST(NativeWindow, AfterAFailedInstallPrimaryActsOnTheFreshSnapshot) {
  FakeMachine m;
  testsupport::FakeBin& bin = m.bin;
  GuiPipeline p = RealGuiPipeline();
  int installs = 0;
  // The install fails, but a Node.js turns up on PATH meanwhile.
  p.EnsureNode = [&bin, &installs](bool) {
    ++installs;
    bin.Add("node", "echo v20.5.0");
    return Step{"Node.js", "fail", "install failed", "exit status 1"};
  };
  Rig r(Options{}, p);
  r.BuildOn(2);
  r.Click(r.w->primary);
  ASSERT_TRUE(r.WaitIdle());
  ASSERT_NE(r.Dialog(), nullptr);
  r.Dialog()->close();
  EXPECT_EQ(r.w->step, 2);
  EXPECT_EQ(r.w->primary->text(), "Install Node.js");  // the page is not redrawn
  EXPECT_TRUE(r.w->status.NodeOK);
  r.Click(r.w->primary);
  EXPECT_EQ(installs, 1);
  ASSERT_EQ(r.w->history.size(), 2u);
  EXPECT_EQ(r.w->history[1].Name, "Node.js");
  EXPECT_EQ(r.w->history[1].Status, "ok");
  EXPECT_EQ(r.w->history[1].Detail, "v20.5.0");
  EXPECT_EQ(r.w->step, 3);
}

TEST(NativeWindow, LaunchWithoutTheCLIOnPathShowsTheLookupErrorAndChangesNothingElse) {
  testsupport::FakeBin bin;  // nothing on PATH
  GuiPipeline p = FakePipeline(Machine(true, true, true));
  p.MustLookPath = RealGuiPipeline().MustLookPath;
  int launches = 0;
  p.LaunchCLI = [&launches](const std::vector<std::string>&) {
    ++launches;
    return std::optional<sys::Error>();
  };
  Rig r(Options{}, p);
  r.BuildOn(5);
  r.w->statusL->setText("as before");
  r.Click(r.w->primary);
  QMessageBox* box = r.Dialog();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(),
            "lumo-erp not found on PATH after install; open a new shell or add npm global bin to PATH");
  box->close();
  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(r.w->busy);
  EXPECT_EQ(r.w->step, 5);
  EXPECT_EQ(r.Status(), "as before");
  for (QPushButton* b : {r.w->primary, r.w->second, r.w->quitBtn}) {
    EXPECT_TRUE(b->isEnabled());
    EXPECT_TRUE(b->isVisible());
  }
  EXPECT_EQ(r.w->primary->text(), "Launch lumo-erp");
  EXPECT_EQ(r.w->second->text(), "Done");
}

// Ends the test run if an event loop that should quit never does.
void GuardLoop(int ms = 90000) {
  QTimer::singleShot(ms, [] { QCoreApplication::exit(99); });
}

TEST(NativeWindow, LaunchLocksTheWindowQueuesTheQuitAndKeepsTheLaunchError) {
  GuiPipeline p = FakePipeline(Machine(true, true, true));
  std::vector<std::string> launchedWith;
  p.LaunchCLI = [&launchedWith](const std::vector<std::string>& args) {
    launchedWith = args;
    return std::optional<sys::Error>(sys::Error{"fork/exec /x/lumo-erp: exec format error", nullptr});
  };
  Options o;
  o.LaunchArgs = {"run", "dev"};
  Rig r(o, p);
  r.BuildOn(5);
  QTimer::singleShot(0, [&] { r.Click(r.w->primary); });
  GuardLoop();
  EXPECT_EQ(QApplication::exec(), 0);  // the launch task's queued quit ended the loop
  EXPECT_TRUE(r.w->busy);
  EXPECT_EQ(r.Status(), "Launching lumo-erp…");
  for (QPushButton* b : {r.w->primary, r.w->skipBtn, r.w->second, r.w->quitBtn}) EXPECT_FALSE(b->isEnabled());
  r.w->waitLaunch();
  ASSERT_TRUE(r.w->err.has_value());
  EXPECT_EQ(r.w->err->text, "fork/exec /x/lumo-erp: exec format error");
  EXPECT_EQ(launchedWith, (std::vector<std::string>{"run", "dev"}));
  // Further taps do nothing.
  r.w->onLaunch();
  EXPECT_EQ(r.w->err->text, "fork/exec /x/lumo-erp: exec format error");
}

// The user closes the window just as an install ends: before its completion runs, or while the
// completion draws the outcome. Either way the run ends; a failed install's error dialog must not
// keep it going with the window gone.
TEST(NativeWindow, ClosingTheWindowJustAsAnInstallEndsStillEndsTheRun) {
  for (bool fails : {false, true}) {
    for (bool duringCompletion : {false, true}) {
      SCOPED_TRACE(std::string(fails ? "failed install" : "install done") +
                   (duringCompletion ? ", closed while the completion draws" : ", closed before the completion"));
      auto released = std::make_shared<Gate>();
      auto workerDone = std::make_shared<Gate>();
      GuiPipeline p = FakePipeline(Machine(false, true, true));
      p.EnsureNode = [released, workerDone, fails](bool) {
        released->Wait();
        // Once the worker thread is gone, its completion is queued.
        thread_local AtThreadExit hook;
        hook.fn = [workerDone] { workerDone->Open(); };
        if (fails) return Step{"Node.js", "fail", "install failed", "exit status 1"};
        return Step{"Node.js", "installed", "v22.0.0", ""};
      };
      Rig r(Options{}, p);
      r.BuildOn(2);
      QWidget* win = r.win;
      auto closeWindow = [win] { win->windowHandle()->close(); };
      QTimer::singleShot(0, [&] {
        r.Click(r.w->primary);
        // Queued before the completion, or behind it (then it is handled inside the completion).
        if (!duringCompletion) QMetaObject::invokeMethod(win, closeWindow, Qt::QueuedConnection);
        released->Open();
        std::unique_lock<std::mutex> lock(workerDone->mu);
        ASSERT_TRUE(workerDone->cv.wait_for(lock, std::chrono::seconds(60), [&] { return workerDone->open; }))
            << "the install worker did not end";
        lock.unlock();
        if (duringCompletion) QMetaObject::invokeMethod(win, closeWindow, Qt::QueuedConnection);
      });
      GuardLoop(30000);
      EXPECT_EQ(QApplication::exec(), 0) << "the run went on after the window closed";
      EXPECT_FALSE(win->isVisible());
      QMessageBox* box = r.Dialog();
      EXPECT_FALSE(box && box->isVisible()) << "an error dialog outlived the window";
      EXPECT_EQ(r.w->history.size(), 1u);
    }
  }
}

TEST(NativeWindow, QuitAndDoneEndTheRun) {
  struct {
    std::string name;
    Options o;
    int step;
    std::string button;
  } cases[] = {
      {"quit on page 1", {}, 0, "quitBtn"},
      {"quit on finish", {}, 5, "quitBtn"},
      {"done beside launch", {}, 5, "second"},
      {"done with --no-launch", NoLaunch(), 5, "primary"},
  };
  for (const auto& c : cases) {
    Rig r(c.o, FakePipeline(Machine(true, true, true)));
    r.BuildOn(c.step);
    auto* b = r.win->findChild<QPushButton*>(QString::fromStdString(c.button));
    ASSERT_NE(b, nullptr);
    if (c.button != "quitBtn") {
      EXPECT_EQ(b->text(), "Done") << c.name;
    }
    QTimer::singleShot(0, [&] { r.Click(b); });
    GuardLoop();
    EXPECT_EQ(QApplication::exec(), 0) << c.name;
    EXPECT_FALSE(r.w->busy) << c.name;
  }
}

// After an install the keyboard works again: Return or Space presses the primary button of the
// page drawn then (on Finish, the launch), or of the page kept after a failure (the install again).
TEST(NativeWindow, AfterAnInstallTheKeyboardPressesThePrimaryButton) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(std::string(key == Qt::Key_Return ? "Return" : "Space") + (fails ? ", failed install" : ""));
      GuiPipeline p = FakePipeline(Machine(false, true, true));
      int installs = 0;
      p.EnsureNode = [&installs](bool) {
        ++installs;
        return Step{"Node.js", "fail", "install failed", "exit status 1"};
      };
      std::atomic<bool> launched{false};
      p.LaunchCLI = [&launched](const std::vector<std::string>&) {
        launched = true;
        return std::optional<sys::Error>();
      };
      Rig r(Options{}, p);
      r.BuildOn(fails ? 2 : 4);
      r.Click(r.w->primary);
      ASSERT_TRUE(r.WaitIdle());
      if (fails) {
        ASSERT_NE(r.Dialog(), nullptr);
        r.Dialog()->close();
        // The offscreen platform, unlike a window manager, gives the keyboard to no window then.
        QCoreApplication::processEvents();
      }
      // The key is pressed once the window has the keyboard.
      r.win->activateWindow();
      ASSERT_TRUE(WaitUntil([&] { return QGuiApplication::focusWindow() == r.win->windowHandle(); }, 60000));
      EXPECT_EQ(r.w->step, fails ? 2 : 5);
      EXPECT_EQ(QApplication::focusWidget(), r.w->primary);
      QTest::keyClick(r.win->windowHandle(), key);
      if (fails) {
        EXPECT_TRUE(r.WaitIdle());
        EXPECT_EQ(installs, 2);
        if (r.Dialog()) r.Dialog()->close();
        continue;
      }
      ASSERT_TRUE(r.w->busy) << "the key did not press " << r.w->primary->text().toStdString();
      EXPECT_EQ(r.Status(), "Launching lumo-erp…");
      r.w->waitLaunch();
      EXPECT_TRUE(launched);
    }
  }
}

}  // namespace
}  // namespace installer
