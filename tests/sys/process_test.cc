// Tests of the search-path lookup and of running child processes.
#include "utils/sys/process.h"

#include <gtest/gtest.h>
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
  for (const std::string& p : {std::string("rel"), "rel:" + tmp.file("abs"), ":" + tmp.file("abs")}) {
    if (p[0] == ':') WriteFile(tmp.file("tool"), "#!/bin/sh\n", 0755);
    ScopedEnv path("PATH", p);
    sys::LookResult r = sys::LookPath("tool");
    ASSERT_FALSE(r.ok()) << p << " gave " << r.path;
    EXPECT_EQ(r.err->text, kNotFound);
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
