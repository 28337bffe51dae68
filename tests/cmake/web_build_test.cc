// Two build folders made from one source tree at once both build the page, and the source tree gets
// nothing from either: no reinstall of node_modules, no page output.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "session.h"
#include "support.h"

namespace {

using testsupport::Session;
using testsupport::TempDir;

// Gives the sorted entry names of dir, without "." and "..". A folder that cannot be opened gives
// an empty list, so a missing folder and an empty one compare equal.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each entry below dir (down to depth levels) with its modification time: any write shows.
void snapshot(const std::string& dir, int depth, std::vector<std::string>& out) {
  for (const std::string& n : names(dir)) {
    if (n == ".lumo-npm-ci.lock") continue;  // made once by the first build that takes its turn
    std::string path = dir + "/" + n;
    struct stat st;
    // lstat does not follow symbolic links. Entries that vanish between readdir and lstat are
    // skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Both seconds and nanoseconds are kept, so a rewrite within the same second still changes the
    // line.
    out.push_back(path + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    if (depth > 1 && S_ISDIR(st.st_mode)) snapshot(path, depth - 1, out);
  }
}

// Three views are taken: installer/web's own entries, the direct entries of node_modules (a
// reinstall replaces them), and dist three levels down (page output). Each view is empty when its
// folder is absent.
std::vector<std::string> sourceSnapshot() {
  std::vector<std::string> out;
  snapshot(testsupport::SourcePath("installer/web"), 1, out);
  snapshot(testsupport::SourcePath("installer/web/node_modules"), 1, out);
  snapshot(testsupport::SourcePath("installer/web/dist"), 3, out);
  return out;
}

TEST(WebBuild, TwoBuildFoldersAtOnceBothBuildThePageAndLeaveTheSourceAlone) {
  const std::vector<std::string> before = sourceSnapshot();
  TempDir a, b;
  std::vector<std::unique_ptr<Session>> builds;
  for (const TempDir* dir : {&a, &b}) {
    // The paths are single-quoted because the whole command runs through /bin/sh.
    std::string cmake = std::string("'") + LUMO_CMAKE + "'";
    // Configures, then builds only the web_content target. The echo after ";" runs whether or not
    // the build succeeded and prints its exit status, so a failure ends the wait instead of
    // looking like a hang.
    std::string script = cmake + " -S '" + testsupport::SourcePath("") + "' -B '" + dir->path() + "' -G '" +
                         LUMO_CMAKE_GENERATOR + "' -DCMAKE_MAKE_PROGRAM='" + LUMO_MAKE_PROGRAM +
                         "' -DCMAKE_BUILD_TYPE=Release -DLUMO_BUILD_TESTS=OFF && " + cmake + " --build '" +
                         dir->path() + "' --target web_content; echo \"build-exit=$?\"";
    // Both sessions are started before either is waited on, so the two builds run at the same time
    // against one source tree.
    builds.push_back(std::make_unique<Session>(std::vector<std::string>{"/bin/sh", "-c", script},
                                               std::map<std::string, std::string>{}));
  }
  for (auto& s : builds) {
    // If the marker does not appear within the limit given to WaitFor, the assert ends the test
    // here.
    ASSERT_TRUE(s->WaitFor("build-exit=", 540'000)) << s->out() << s->err();
    // Waiting for the shell to end makes out() complete before the exit status is checked.
    s->Wait();
    ASSERT_NE(s->out().find("build-exit=0\n"), std::string::npos) << s->out() << s->err();
  }

  // Each folder holds the whole page and its embedded copy, the same in both.
  std::string webA = a.file("installer/web"), webB = b.file("installer/web");
  // dist must hold exactly these two entries, and nothing else.
  EXPECT_EQ(names(webA + "/dist"), (std::vector<std::string>{"assets", "index.html"}));
  std::vector<std::string> assets = names(webA + "/dist/assets");
  // Exactly two asset files are expected. Their names, whatever they are, must be the same in both
  // folders.
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(names(webB + "/dist/assets"), assets);
  std::string generated = testsupport::ReadFile(webA + "/web_content.cc");
  EXPECT_EQ(testsupport::ReadFile(webB + "/web_content.cc"), generated);
  // For each page file: the body is non-empty, it is identical in both folders, and the generated
  // source lists it.
  for (const std::string& rel : {std::string("index.html"), "assets/" + assets[0], "assets/" + assets[1]}) {
    std::string body = testsupport::ReadFile(webA + "/dist/" + rel);
    EXPECT_FALSE(body.empty()) << rel;
    EXPECT_EQ(testsupport::ReadFile(webB + "/dist/" + rel), body) << rel;
    // Dots in the path are escaped so that they match only literally. For an index.html of 1234
    // bytes, the pattern matches {"index.html", std::string_view(reinterpret_cast<const
    // char*>(kFileN), 1234)}, where N is one digit.
    std::regex entry("\\{\"" + std::regex_replace(rel, std::regex("[.]"), "\\.") +
                     "\", std::string_view\\(reinterpret_cast<const char\\*>\\(kFile[0-9]\\), " +
                     std::to_string(body.size()) + "\\)\\}");
    EXPECT_TRUE(std::regex_search(generated, entry)) << rel;
  }
  struct stat st;
  // The static library must exist in both build folders.
  EXPECT_EQ(::stat((webA + "/libweb_content.a").c_str(), &st), 0);
  EXPECT_EQ(::stat((webB + "/libweb_content.a").c_str(), &st), 0);

  // Any entry added, removed or rewritten in the watched parts of the source tree changes the
  // snapshot.
  EXPECT_EQ(sourceSnapshot(), before);
}

}  // namespace
