// Tests of the search-path lookup and of running child processes.
#include "utils/sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/support/support.h"
#include "utils/sys/fs.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

const char* kNotFound = "exec: \"tool\": executable file not found in $PATH";

TEST(LookPath, SkipsFoldersAndNonExecutablesAndTakesTheFirstMatch) {
  TempDir tmp;
  for (const char* d : {"a", "b", "c", "d"}) ASSERT_FALSE(sys::MkdirAll(tmp.file(d), 0755));
  ASSERT_FALSE(sys::MkdirAll(tmp.file("a/tool"), 0755));       // a folder of that name
  WriteFile(tmp.file("b/tool"), "#!/bin/sh\n", 0644);         // not executable
  WriteFile(tmp.file("c/tool"), "#!/bin/sh\n", 0755);
  WriteFile(tmp.file("d/tool"), "#!/bin/sh\n", 0755);
  ScopedEnv path("PATH", tmp.file("a") + ":" + tmp.file("b") + ":" + tmp.file("c") + ":" + tmp.file("d"));
  sys::LookResult r = sys::LookPath("tool");
  ASSERT_TRUE(r.ok()) << r.err->text;
  EXPECT_EQ(r.path, tmp.file("c/tool"));
}

TEST(LookPath, NotFoundText) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp.path());
  sys::LookResult r = sys::LookPath("tool");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->text, kNotFound);
  EXPECT_EQ(r.path, "");
}

TEST(LookPath, MatchUnderARelativeEntryFails) {
  TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("rel"), 0755));
  ASSERT_FALSE(sys::MkdirAll(tmp.file("abs"), 0755));
  WriteFile(tmp.file("rel/tool"), "#!/bin/sh\n", 0755);
  WriteFile(tmp.file("abs/tool"), "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // A relative entry, and an empty entry meaning the current folder, both refuse the match,
  // even when a later absolute entry holds the program too.
  const std::string abs = tmp.file("abs");
  for (const std::string& p : {std::string("rel"), "rel:" + abs, ":" + abs}) {
    if (p[0] == ':') WriteFile(tmp.file("tool"), "#!/bin/sh\n", 0755);
    ScopedEnv path("PATH", p);
    sys::LookResult r = sys::LookPath("tool");
    ASSERT_FALSE(r.ok()) << p << " gave " << r.path;
    EXPECT_EQ(r.err->text, kNotFound);
  }
}

TEST(LookPath, GivesACleanPath) {
  TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("bin"), 0755));
  WriteFile(tmp.file("bin/tool"), "#!/bin/sh\n", 0755);
  const std::string want = tmp.file("bin/tool");
  for (const std::string& entry : {tmp.file("bin/"), tmp.file("bin//"), tmp.file("./bin/."), tmp.file("x/../bin")}) {
    ScopedEnv path("PATH", entry);
    sys::LookResult r = sys::LookPath("tool");
    ASSERT_TRUE(r.ok()) << entry;
    EXPECT_EQ(r.path, want) << entry;
  }
}

TEST(LookPath, NameWithASlashIsCheckedAsItIs) {
  TempDir tmp;
  ASSERT_FALSE(sys::MkdirAll(tmp.file("dir"), 0755));
  WriteFile(tmp.file("tool"), "#!/bin/sh\n", 0755);
  WriteFile(tmp.file("plain"), "", 0644);
  struct Case {
    std::string name;
    std::string err;
  } cases[] = {
      {tmp.file("tool"), ""},
      {tmp.file("dir"), "exec: \"" + tmp.file("dir") + "\": is a directory"},
      {tmp.file("plain"), "exec: \"" + tmp.file("plain") + "\": permission denied"},
      {tmp.file("missing"), "exec: \"" + tmp.file("missing") + "\": no such file or directory"},
  };
  for (const auto& c : cases) {
    sys::LookResult r = sys::LookPath(c.name);
    EXPECT_EQ(sys::TextOf(r.err), c.err) << c.name;
    EXPECT_EQ(r.path, c.err.empty() ? c.name : "") << c.name;
  }
}

sys::RunResult shell(const std::string& script) {
  return sys::Run(sys::Command{"/bin/sh", {"-c", script}, sys::Input::Null, sys::Output::Capture});
}

TEST(Run, ExitCodeAndSignalTexts) {
  struct Case {
    const char* script;
    const char* err;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -9 $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    sys::RunResult r = shell(c.script);
    EXPECT_EQ(sys::TextOf(r.err), c.err) << c.script;
  }
}

TEST(Run, CapturesStdoutAndStderrTogetherInOrder) {
  sys::RunResult r = shell("printf one; printf ' two' >&2; printf ' three'; exit 2");
  EXPECT_EQ(r.output, "one two three");
  EXPECT_EQ(sys::TextOf(r.err), "exit status 2");
}

TEST(Run, NullInputReadsTheNullDevice) {
  sys::RunResult r = shell("/usr/bin/readlink /proc/$$/fd/0");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, "/dev/null\n");
}

TEST(Run, ProgramNotOnPath) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp.path());
  sys::RunResult r = sys::Run(sys::Command{"tool", {}, sys::Input::Null, sys::Output::Null});
  EXPECT_EQ(sys::TextOf(r.err), kNotFound);
}

}  // namespace

namespace {

TEST(Exec, FailureKeepsTheSignalSetup) {
  TempDir tmp;
  WriteFile(tmp.file("not-a-program"), "plain text\n", 0644);
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  struct sigaction before;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &before), 0);
  sigset_t usr1, mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);

  sys::Error err = sys::Exec(tmp.file("not-a-program"), {tmp.file("not-a-program")});
  EXPECT_EQ(err.text, "fork/exec " + tmp.file("not-a-program") + ": permission denied");

  struct sigaction after;
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_TRUE(sigismember(&mask, SIGUSR1));
  ::sigaction(SIGPIPE, &before, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
}

}  // namespace
