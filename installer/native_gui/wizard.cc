// The installer window: widget tree, pages, busy state, installs on a worker thread, the launch.
#include "installer/native_gui/wizard.h"

#include <QApplication>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <system_error>

namespace installer {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Outside text (errors, probe output) must never be read as markup.
QLabel* plainLabel(const std::string& text) {
  auto* l = new QLabel(q(text));
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(false);
  return l;
}

// Receiver of the install completions. It is never destroyed, so a worker that finishes while
// the run is ending still queues to a live object; the queued call then simply never runs.
QObject* completionTarget() {
  static QObject* target = new QObject;
  return target;
}

}  // namespace

nativeWizard::~nativeWizard() {
  *alive = false;
  if (launcher.joinable()) launcher.join();
}

QWidget* nativeWizard::build() {
  status = pipeline.CollectStatus();
  completionTarget();

  nav = plainLabel("");
  nav->setObjectName("nav");
  statusL = new QLabel;
  statusL->setObjectName("statusL");
  statusL->setTextFormat(Qt::PlainText);
  statusL->setWordWrap(true);
  auto* bodyBox = new QWidget;
  bodyBox->setObjectName("body");
  body = new QVBoxLayout(bodyBox);
  body->setContentsMargins(0, 0, 0, 0);

  primary = new QPushButton("Continue");
  primary->setObjectName("primary");
  primary->setDefault(true);
  primaryTap = [this] { onPrimary(); };
  QObject::connect(primary, &QPushButton::clicked, [this] {
    auto tap = primaryTap;  // the tap may rebind primaryTap
    if (tap) tap();
  });
  second = new QPushButton("");
  second->setObjectName("second");
  secondTap = [] {};
  QObject::connect(second, &QPushButton::clicked, [this] {
    auto tap = secondTap;
    if (tap) tap();
  });
  second->hide();
  skipBtn = new QPushButton("Skip");
  skipBtn->setObjectName("skipBtn");
  QObject::connect(skipBtn, &QPushButton::clicked, [this] { onSkip(); });
  skipBtn->hide();
  quitBtn = new QPushButton("Quit");
  quitBtn->setObjectName("quitBtn");
  QObject::connect(quitBtn, &QPushButton::clicked, [this] { quit(); });

  auto* header = new QLabel;
  header->setObjectName("header");
  header->setTextFormat(Qt::MarkdownText);
  header->setText(q("## Virel ERP Installer\nNode.js · Docker · `@lumo-erp/cli`"));

  auto* actions = new QHBoxLayout;
  actions->addWidget(primary);
  actions->addWidget(skipBtn);
  actions->addWidget(second);
  actions->addStretch(1);
  actions->addWidget(quitBtn);

  render();

  auto* root = new QWidget;
  auto* rootBox = new QVBoxLayout(root);
  auto* top = new QVBoxLayout;
  top->addWidget(header);
  top->addWidget(nav);
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  top->addWidget(separator);
  rootBox->addLayout(top);

  auto* centre = new QWidget;
  centre->setObjectName("centre");
  auto* centreBox = new QVBoxLayout(centre);
  centreBox->setContentsMargins(12, 12, 12, 12);
  centreBox->addWidget(bodyBox);
  centreBox->addWidget(statusL);
  centreBox->addStretch(1);
  rootBox->addWidget(centre, 1);
  rootBox->addLayout(actions);
  return root;
}

void nativeWizard::setBusy(bool v) {
  busy = v;
  for (QPushButton* b : {primary, skipBtn, second, quitBtn}) b->setEnabled(!v);
}

void nativeWizard::render() {
  nav->setText(QString("Step %1 of %2").arg(step + 1).arg(nativeStepCount));
  while (QLayoutItem* item = body->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  statusL->setText("");
  second->hide();
  skipBtn->hide();
  primary->setText("Continue");
  primaryTap = [this] { onPrimary(); };

  auto add = [this](const std::string& text) { body->addWidget(plainLabel(text)); };
  switch (step) {
    case 0:
      add("Welcome");
      add("This installer sets up Node.js, Docker, and @lumo-erp/cli,\n"
          "then optionally launches the Virel ERP CLI.");
      break;
    case 1: {
      add("Environment");
      auto* form = new QWidget;
      form->setObjectName("environmentForm");
      auto* rows = new QFormLayout(form);
      rows->setContentsMargins(0, 0, 0, 0);
      const std::pair<std::string, std::string> fields[] = {
          {"Platform", status.Platform},
          {"Disk", status.DiskDetail},
          {"Node", status.NodeDetail},
          {status.DockerName, status.DockerDetail},
      };
      for (const auto& [name, value] : fields) rows->addRow(plainLabel(name), plainLabel(value));
      body->addWidget(form);
      if (!status.DiskOK) statusL->setText(q("Low disk space — installs may fail."));
      break;
    }
    case 2:
      add("Node.js");
      add(status.NodeDetail);
      if (!status.NodeOK) primary->setText("Install Node.js");
      break;
    case 3:
      add(status.DockerName);
      if (opts.SkipDocker) {
        add("Docker install skipped (--skip-docker).");
      } else if (status.DockerOK) {
        add(status.DockerDetail);
      } else {
        add(status.DockerDetail);
        primary->setText("Install");
        skipBtn->show();
      }
      break;
    case 4:
      add("Install @lumo-erp/cli");
      add("Package: " + pipeline.PackageSpec(opts));
      primary->setText("Install CLI");
      break;
    case 5: {
      add("Finish");
      std::string lines;
      for (size_t i = 0; i < history.size(); ++i) {
        const Step& s = history[i];
        lines += (i ? "\n" : "") + ("• " + s.Name + " — " + s.Status + " (" + s.Detail + ")");
      }
      add(lines);
      if (opts.NoLaunch) {
        primary->setText("Done");
        primaryTap = [this] { quit(); };
      } else {
        primary->setText("Launch lumo-erp");
        primaryTap = [this] { onLaunch(); };
        second->setText("Done");
        secondTap = [this] { quit(); };
        second->show();
      }
      break;
    }
    default:
      break;
  }
  // Children added to a visible window would only show from the next event loop pass.
  for (int i = 0; i < body->count(); ++i) {
    if (QWidget* page = body->itemAt(i)->widget()) page->show();
  }
  body->parentWidget()->update();
}

void nativeWizard::moveOn() {
  ++step;
  render();
}

void nativeWizard::onPrimary() {
  if (busy) return;
  switch (step) {
    case 0:
    case 1:
      moveOn();
      break;
    case 2:
      if (status.NodeOK) {
        history.push_back(Step{"Node.js", "ok", status.NodeDetail, ""});
        moveOn();
      } else {
        auto ensure = pipeline.EnsureNode;
        runInstall("Installing Node.js…", [ensure] { return ensure(true); }, true);
      }
      break;
    case 3:
      if (opts.SkipDocker) {
        history.push_back(Step{status.DockerName, "skipped", "--skip-docker", ""});
        moveOn();
      } else if (status.DockerOK) {
        history.push_back(Step{status.DockerName, "ok", status.DockerDetail, ""});
        moveOn();
      } else {
        auto ensure = pipeline.EnsureDocker;
        runInstall("Installing Docker…", [ensure] { return ensure(true); }, true);
      }
      break;
    case 4: {
      std::string spec = pipeline.PackageSpec(opts);
      auto install = pipeline.InstallCLIPackage;
      runInstall("Installing " + spec + "…", [install, spec] { return install(spec, true); }, true);
      break;
    }
    default:
      break;
  }
}

void nativeWizard::onSkip() {
  if (busy || step != 3) return;
  history.push_back(Step{status.DockerName, "skipped", "skipped by user", ""});
  moveOn();
}

void nativeWizard::runInstall(const std::string& msg, std::function<Step()> fn, bool advance) {
  setBusy(true);
  statusL->setText(q(msg));
  // The worker owns copies of what it needs and touches no wizard state. It also takes the fresh
  // snapshot, so the probes after an install never freeze the window.
  try {
    std::thread([this, fn = std::move(fn), collect = pipeline.CollectStatus, advance, alive = alive] {
      Step s = fn();
      StatusSnapshot fresh = collect();
      QMetaObject::invokeMethod(
          completionTarget(),
          [this, s, fresh, advance, alive] {
            if (*alive) completeInstall(s, fresh, advance);
          },
          Qt::QueuedConnection);
    }).detach();
  } catch (const std::system_error& e) {
    // No completion will ever come to unlock the window: end the run instead.
    endRun(sys::Error{"cannot start the window's worker thread: " + e.code().message(), nullptr});
  }
}

void nativeWizard::completeInstall(const Step& s, const StatusSnapshot& fresh, bool advance) {
  history.push_back(s);
  status = fresh;
  const bool failed = s.Status == "fail";
  std::string t;
  if (failed) {
    t = pipeline.FirstNonEmpty(s.Error, s.Detail);
    statusL->setText(q(t));
  } else {
    if (advance) ++step;
    render();
  }
  // Still locked: draw the outcome, and let every input the user made while the buttons were
  // grey reach them now, where it is dropped, rather than land on the new page's buttons.
  QCoreApplication::processEvents();
  // The window was closed before or during this: the run is ending. A dialog shown now would
  // cancel the quit that the toolkit queued with the last window, and the run would go on unseen.
  if (!win->isVisible()) return;
  win->repaint();
  setBusy(false);
  // Disabling the focused button took the keyboard focus away.
  primary->setFocus(Qt::OtherFocusReason);
  if (failed) showError(s.Name + ": " + t);
}

void nativeWizard::showError(const std::string& text) {
  // Window-modal and not blocking: the event loop, and a test driving it, keep running.
  auto* box = new QMessageBox(QMessageBox::Critical, "Error", q(text), QMessageBox::Ok, win);
  box->setObjectName("errorDialog");
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void nativeWizard::onLaunch() {
  if (busy) return;
  if (auto e = pipeline.MustLookPath()) {
    showError(e->text);
    return;
  }
  setBusy(true);
  statusL->setText(q("Launching lumo-erp…"));
  auto launch = pipeline.LaunchCLI;
  std::vector<std::string> args = opts.LaunchArgs;
  QApplication* a = app;
  try {
    launcher = std::thread([this, launch, args, a] {
      QMetaObject::invokeMethod(a, &QCoreApplication::quit, Qt::QueuedConnection);
      if (auto e = launch(args)) err = e;
    });
  } catch (const std::system_error& e) {
    endRun(sys::Error{"cannot start the window's launch thread: " + e.code().message(), nullptr});
  }
}

void nativeWizard::waitLaunch() {
  if (launcher.joinable()) launcher.join();
}

void nativeWizard::quit() { QCoreApplication::quit(); }

// Only while no launch thread runs: err is then the UI thread's alone.
void nativeWizard::endRun(const sys::Error& e) {
  err = e;
  quit();
}

}  // namespace installer
