// Tests of the Node.js step: the release index, the checksum check and every install branch.
#include "cli/setup/node.h"

#include <gtest/gtest.h>

#include <functional>

#include "cli/setup/docker_desktop.h"
#include "setup_fixtures.h"
#include "utils/sys/fs.h"
#include "utils/sys/text.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using setup::Platform;
using setuptest::captured;
using setuptest::contains;
using setuptest::releaseHost;
using testsupport::FakeBin;
using testsupport::ScopedEnv;
using testsupport::TempDir;

const Platform linuxAmd64{"linux", "amd64", "ubuntu", "debian"};
const Platform darwinArm64{"darwin", "arm64", "", ""};
const Platform windowsAmd64{"windows", "amd64", "", ""};

// An "lts" value counts only as true or as a non-empty string other than the exact text "false".
// So "False", "0" and "true" count, while null, numbers, arrays and objects never do, whatever
// they hold.
TEST(IsLTS, Table) {
  struct {
    json v;
    bool want;
  } cases[] = {{true, true},     {false, false},   {"Iron", true},       {"", false},
               {"false", false}, {"False", true},  {"true", true},       {"0", true},
               {nullptr, false}, {1, false},       {json::array({1}), false}, {json::object(), false}};
  // dump() prints the failing JSON value next to the assertion, so a wrong row is named in the
  // output.
  for (const auto& c : cases) EXPECT_EQ(setup::isLTS(c.v), c.want) << c.v.dump();
}

TEST(NodeArch, Table) {
  // Only "amd64" and "arm" are renamed. Every other architecture, the empty one included, passes
  // through unchanged, so the assets built from it keep the same spelling.
  EXPECT_EQ(setup::NodeArch("amd64"), "x64");
  EXPECT_EQ(setup::NodeArch("arm64"), "arm64");
  EXPECT_EQ(setup::NodeArch("386"), "386");
  EXPECT_EQ(setup::NodeArch("arm"), "armv7l");  // the name of Node.js's 32-bit ARM builds
  EXPECT_EQ(setup::NodeArch("ppc64le"), "ppc64le");
  EXPECT_EQ(setup::NodeArch("s390x"), "s390x");
  EXPECT_EQ(setup::NodeArch(""), "");
}

// The first entry in index order whose "lts" counts is taken, not the highest version: in the
// first row v22.11.0 wins over v20.18.0 only because it comes first. Linux gets
// "-linux-<arch>.tar.xz", macOS gets "-darwin-<arch>.pkg", and Windows gets "-<arch>.msi" with no
// system in the name. An entry's "files" list never blocks a choice, as the linux/386 row shows.
// Text after the first JSON value is never parsed.
TEST(LatestNodeLTSAsset, PicksTheFirstLTSEntryForEachSystem) {
  releaseHost host;
  struct {
    std::string index;
    Platform p;
    std::string version, file;
  } cases[] = {
      {R"([{"version":"v23.1.0","lts":false},{"version":"v22.11.0","lts":"Jod"},{"version":"v20.18.0","lts":"Iron"}])",
       linuxAmd64, "v22.11.0", "node-v22.11.0-linux-x64.tar.xz"},
      {R"([{"version":"v22.1.0","lts":true}])", darwinArm64, "v22.1.0", "node-v22.1.0-darwin-arm64.pkg"},
      {R"([{"version":"v22.1.0","lts":"x"}])", {"darwin", "amd64", "", ""}, "v22.1.0", "node-v22.1.0-darwin-x64.pkg"},
      {R"([{"version":"v22.1.0","lts":"x"}])", windowsAmd64, "v22.1.0", "node-v22.1.0-x64.msi"},
      {R"([{"version":"v1.0.0","lts":"false"},{"version":"v2.0.0","lts":""},{"version":"v3.0.0","lts":"False"}])",
       linuxAmd64, "v3.0.0", "node-v3.0.0-linux-x64.tar.xz"},
      {R"([{"version":"v1.0.0"},{"version":"v2.0.0","lts":null},{"version":"v3.0.0","lts":1},)"
       R"({"version":"v4.0.0","lts":["a"]},{"version":"v5.0.0","lts":{}},{"version":"v6.0.0","lts":"Hydrogen"}])",
       linuxAmd64, "v6.0.0", "node-v6.0.0-linux-x64.tar.xz"},
      // An entry whose version is no release tag is never taken when it is not LTS.
      {R"([{"version":"../../x","lts":false},{"version":"v18.20.4","lts":"Hydrogen"}])", linuxAmd64, "v18.20.4",
       "node-v18.20.4-linux-x64.tar.xz"},
      {R"([{"version":"v20.0.0","lts":"Iron","files":["win-x64-msi"]}])", {"linux", "386", "", ""}, "v20.0.0",
       "node-v20.0.0-linux-386.tar.xz"},
      {R"([{"version":"v20.0.0","lts":"Iron"}])", {"linux", "arm", "", ""}, "v20.0.0",
       "node-v20.0.0-linux-armv7l.tar.xz"},
      {R"([{"version":"v20.0.0","lts":"Iron"}])", {"linux", "ppc64le", "", ""}, "v20.0.0",
       "node-v20.0.0-linux-ppc64le.tar.xz"},
      {R"([{"version":"v9.0.1","lts":"a","other":{"x":1}}] trailing {not json)", linuxAmd64, "v9.0.1",
       "node-v9.0.1-linux-x64.tar.xz"},
  };
  // One host serves every row; each Body call replaces the index before the lookup reads it.
  for (const auto& c : cases) {
    host.srv.Body("/dist/index.json", 200, c.index, "application/json");
    setup::nodeAsset a = setup::latestNodeLTSAsset(c.p);
    ASSERT_FALSE(a.err) << c.index << ": " << a.err->text;
    EXPECT_EQ(a.version, c.version) << c.index;
    EXPECT_EQ(a.filename, c.file) << c.index;
    // The URL joins the server's base, "/dist/", the chosen version and the file name. For the
    // first row that gives <base>/dist/v22.11.0/node-v22.11.0-linux-x64.tar.xz.
    EXPECT_EQ(a.url, host.srv.url() + "/dist/" + c.version + "/" + c.file) << c.index;
  }
}

// There are three kinds of failure. No usable LTS entry for the system gives a fixed "not found"
// text; this includes an unsupported system, a null index and an empty index. A wrongly typed JSON
// part gives a decoder message, matched by the type it names. Any status other than 200, 204
// included, gives "<host> index.json: HTTP <n>".
TEST(LatestNodeLTSAsset, Failures) {
  releaseHost host;
  std::string hostName = host.srv.url().substr(std::string("http://").size());
  struct {
    int status;
    std::string body;
    Platform p;
    std::string want;  // exact text, or a part of it when it starts with '~'
  } cases[] = {
      {200, R"([{"version":"v1","lts":false}])", darwinArm64, "no Node.js LTS build found for darwin/arm64"},
      {200, R"([{"version":"v1","lts":"Iron"}])", {"freebsd", "amd64", "", ""},
       "no Node.js LTS build found for freebsd/amd64"},
      {200, "null", darwinArm64, "no Node.js LTS build found for darwin/arm64"},
      {200, "[]", linuxAmd64, "no Node.js LTS build found for linux/amd64"},
      {200, R"({"version":"v1"})", linuxAmd64, "~object"},
      {200, R"([{"version":1,"lts":true}])", linuxAmd64, "~number"},
      {200, R"([{"version":"v1","lts":true,"files":"linux"}])", linuxAmd64, "~string"},
      {200, R"([{"version":"v1","lts":true,"files":[1]}])", linuxAmd64, "~number"},
      {200, R"([{"version":"v1")", linuxAmd64, "~parse error"},
      {404, "[]", linuxAmd64, hostName + " index.json: HTTP 404"},
      {204, "", linuxAmd64, hostName + " index.json: HTTP 204"},
      {503, "down", darwinArm64, hostName + " index.json: HTTP 503"},
  };
  for (const auto& c : cases) {
    host.srv.Body("/dist/index.json", c.status, c.body, "application/json");
    setup::nodeAsset a = setup::latestNodeLTSAsset(c.p);
    ASSERT_TRUE(a.err) << c.body;
    // A '~' prefix marks an expected fragment; without it the whole text must match.
    if (c.want[0] == '~') EXPECT_TRUE(contains(a.err->text, c.want.substr(1))) << c.body << ": " << a.err->text;
    else EXPECT_EQ(a.err->text, c.want) << c.body;
    // A failed lookup leaves version, url and filename all empty, so their concatenation must be
    // empty too.
    EXPECT_EQ(a.version + a.url + a.filename, "");
  }
}

// The chosen version names a file under TMPDIR and a folder of /dist/: only a plain release tag may.
TEST(LatestNodeLTSAsset, RefusesAVersionThatIsNotAReleaseTag) {
  releaseHost host;
  std::string hostName = host.srv.url().substr(std::string("http://").size());
  // These cover parent-folder steps, absolute paths, query and fragment marks, too few or too many
  // parts, a missing or capital 'v', empty numbers, prerelease suffixes, trailing whitespace and
  // the empty string. Only the shape of the passing rows, such as v20.11.1, is taken.
  const std::string versions[] = {"../../../home/u/.ssh/x", "v20.11.1/../../../../etc/x", "/abs", "v20.11.1?q=1",
                                  "v20.11.1#x", "v20.11", "v20.11.1.2", "20.11.1", "V20.11.1", "v20..1", "v.1.1",
                                  "v20.11.1-rc.1", "v20.11.1 ", "v20.11.1\n", "", "v"};
  for (const std::string& v : versions) {
    // dump() escapes control characters, so the newline row still reaches the lookup as valid JSON
    // holding that version.
    json index = json::array({{{"version", v}, {"lts", "Iron"}}});
    host.srv.Body("/dist/index.json", 200, index.dump(), "application/json");
    setup::nodeAsset a = setup::latestNodeLTSAsset(linuxAmd64);
    ASSERT_TRUE(a.err) << v;
    // The refused version appears as quoteText renders it, after the host and "index.json:".
    EXPECT_EQ(a.err->text, hostName + " index.json: version " + setup::quoteText(v) + " is not a release tag");
    EXPECT_EQ(a.version + a.url + a.filename, "");
  }
}

// The index is read only up to the end of its first JSON value: endless padding after it is never
// waited for, and a connection dropped after it does not matter.
TEST(LatestNodeLTSAsset, ReadsNoFurtherThanTheFirstValue) {
  releaseHost host;
  // 1 GiB of padding, far more than any reader limit, so a reader that waited for the end would
  // fail the byte bound below.
  const int64_t padding = int64_t{1} << 30;  // the server gives up by itself after this
  struct {
    std::string head;
    char fill;
    bool cut;
    std::string version;  // empty: the not-found error
  } cases[] = {
      {R"([{"version":"v22.11.0","lts":"Jod"}])", ' ', false, "v22.11.0"},
      {R"( [{"version":"v22.11.0","lts":"Jod","x":"]\"}"}] )", 'x', false, "v22.11.0"},
      {R"([{"version":"v20.1.0","lts":"Iron"}])", '\n', true, "v20.1.0"},
      {"null", ' ', false, ""},
  };
  for (const auto& c : cases) {
    // With cut set the count is 0 and the connection drops right after the head. Success then
    // shows that nothing after the first value is required.
    host.srv.Stream("/dist/index.json", c.head, c.fill, c.cut ? 0 : padding, c.cut);
    setup::nodeAsset a = setup::latestNodeLTSAsset(linuxAmd64);
    // A "null" head is a complete first value; it holds no entries, so the result is the not-found
    // error rather than a wait for more data.
    if (c.version.empty()) {
      ASSERT_TRUE(a.err) << c.head;
      EXPECT_EQ(a.err->text, "no Node.js LTS build found for linux/amd64");
    } else {
      ASSERT_FALSE(a.err) << c.head << ": " << a.err->text;
      EXPECT_EQ(a.version, c.version);
    }
    // Fewer than 64 MiB of the 1 GiB stream may leave the server, which shows the read stopped
    // near the value's end. In the second row the "]" and "}" inside a string do not end that
    // value.
    EXPECT_LT(host.srv.Sent("/dist/index.json"), int64_t{64} << 20) << c.head;
  }
}

// A list or an object as "lts" never counts, however deeply it nests (here
// 300,000 levels, under 2 MB).
TEST(LatestNodeLTSAsset, DeeplyNestedLTSValuesAreSkippedWithoutACrash) {
  releaseHost host;
  // Each object level costs 6 bytes ({"a": plus one closing brace): 300,000 levels make about 1.8
  // MB, and the array form about 600 KB.
  const size_t depth = 300'000;
  std::string object;
  for (size_t i = 0; i < depth; ++i) object += R"({"a":)";
  // For depth 2 this builds {"a":{"a":1}}.
  object += "1" + std::string(depth, '}');
  const std::string nested[] = {std::string(depth, '[') + std::string(depth, ']'), object};
  // Both nested values sit on the first entry, which must be passed over in favour of the v20.1.0
  // entry after it.
  for (const std::string& lts : nested) {
    host.srv.Body("/dist/index.json", 200,
                  R"([{"version":"v21.0.0","lts":)" + lts + R"(},{"version":"v20.1.0","lts":"Iron"}])",
                  "application/json");
    setup::nodeAsset a = setup::latestNodeLTSAsset(linuxAmd64);
    ASSERT_FALSE(a.err) << a.err->text;
    EXPECT_EQ(a.version, "v20.1.0");
  }
}

TEST(LatestNodeLTSAsset, AnIndexThatNeverEndsStopsAtItsLimit) {
  releaseHost host;
  // A single "[" followed by 256 MiB of spaces never completes a value.
  host.srv.Stream("/dist/index.json", "[", ' ', int64_t{256} << 20);
  setup::nodeAsset a = setup::latestNodeLTSAsset(linuxAmd64);
  ASSERT_TRUE(a.err);
  // Size errors name the full URL, unlike status errors, which name only the host.
  EXPECT_EQ(a.err->text, host.srv.url() + "/dist/index.json: body larger than 16 MiB");
  // The bound of 128 MiB, half the stream, shows the reader gave up at its limit rather than
  // draining the body.
  EXPECT_LT(host.srv.Sent("/dist/index.json"), int64_t{128} << 20);
}

// An index of many elements is read whole up to 16 MiB (a real one is about 300 KB); past that it
// is refused even when it is complete.
TEST(LatestNodeLTSAsset, ABigIndexIsReadUpTo16MiB) {
  releaseHost host;
  const std::string last = R"({"version":"v20.1.0","lts":"Iron","files":["linux-x64"]}])";
  struct {
    size_t bytes;  // of "{}," elements before the last one
    bool taken;
  } cases[] = {{size_t{3} << 20, true}, {size_t{16} << 20, false}};
  for (const auto& c : cases) {
    // Doubling "{}," gives 3, 6, 12 … bytes. The first size at or past the target, 3·2^20, is
    // exactly 3 MiB for the first row.
    std::string objects = "{},";
    while (objects.size() < c.bytes) objects += objects;
    // Trimming to a multiple of 3 keeps only whole "{}," elements. 16 MiB gives 16,777,215 bytes,
    // and with "[" and the last entry the body passes 16 MiB.
    objects.resize(c.bytes / 3 * 3);
    host.srv.Body("/dist/index.json", 200, "[" + objects + last, "application/json");
    setup::nodeAsset a = setup::latestNodeLTSAsset(linuxAmd64);
    if (c.taken) {
      ASSERT_FALSE(a.err) << a.err->text;
      EXPECT_EQ(a.version, "v20.1.0");
    } else {
      ASSERT_TRUE(a.err);
      EXPECT_EQ(a.err->text, host.srv.url() + "/dist/index.json: body larger than 16 MiB");
    }
  }
}

// A huge text from the index reaches the error cut at 200 characters.
TEST(LatestNodeLTSAsset, LongTextsFromTheIndexAreCut) {
  releaseHost host;
  std::string hostName = host.srv.url().substr(std::string("http://").size());
  // 5,000,000 characters, far beyond the cut.
  const std::string huge(5'000'000, 'v');
  struct {
    std::string index, want;
  } cases[] = {
      {R"([{"version":")" + huge + R"(","lts":"Iron"}])",
       hostName + " index.json: version \"" + std::string(200, 'v') + "\u2026\" is not a release tag"},
      // A string with a raw line end in it: the decoder quotes what it read.
      {R"([{"version":")" + huge.substr(0, 1'000'000) + "\n", "'\"" + std::string(199, 'v') + "\u2026'"},
  };
  for (const auto& c : cases) {
    host.srv.Body("/dist/index.json", 200, c.index, "application/json");
    setup::nodeAsset a = setup::latestNodeLTSAsset(linuxAmd64);
    ASSERT_TRUE(a.err);
    // Whatever the input size, the error stays under 500 characters. The check below then compares
    // only its ending with the expected suffix.
    EXPECT_LT(a.err->text.size(), 500u);
    EXPECT_TRUE(a.err->text.size() >= c.want.size() &&
                a.err->text.compare(a.err->text.size() - c.want.size(), c.want.size(), c.want) == 0)
        << a.err->text;
  }
}

// The decoder quotes what it read: terminal codes in the body reach the error escaped.
TEST(LatestNodeLTSAsset, DecodeErrorsCarryNoTerminalCodes) {
  // Each body holds raw control bytes and breaks off before a complete value, so decoding fails.
  releaseHost host;
  struct {
    std::string body, shown;
  } cases[] = {
      {"[\"v\xc2\x9b" "2J\x1b" "c", "\\u009b2J"},
      {"[{\"version\":\"\xe2\x80\xae" "evil", "\\u202eevil"},
      {"[\x1b]0;owned\x07", "U+001B"},
  };
  for (const auto& c : cases) {
    host.srv.Body("/dist/index.json", 200, c.body, "application/json");
    setup::nodeAsset a = setup::latestNodeLTSAsset(linuxAmd64);
    ASSERT_TRUE(a.err) << c.body;
    // Escaping the error again changes nothing, so no byte in it still needs escaping.
    EXPECT_EQ(a.err->text, sys::EscapeText(a.err->text)) << a.err->text;
    // The expected fragment is the escaped spelling the table lists, which shows where the raw
    // bytes went.
    EXPECT_TRUE(contains(a.err->text, c.shown)) << a.err->text;
  }
}

TEST(LatestNodeLTSAsset, NoResponseGivesTheClientError) {
  std::string url;
  {
    // The server is destroyed when this block ends, so its URL refuses connections afterwards.
    testsupport::FixtureServer gone;
    url = gone.url();
  }
  // The lookup is pointed at the dead address, so the HTTP client itself fails before any status
  // exists.
  ScopedEnv env("LUMO_TEST_NODE_DIST_URL", url);
  setup::nodeAsset a = setup::latestNodeLTSAsset(linuxAmd64);
  ASSERT_TRUE(a.err);
  // rfind(…, 0) == 0 checks a prefix: the client's message follows the quoted request URL.
  EXPECT_EQ(a.err->text.rfind("Get \"" + url + "/dist/index.json\": ", 0), 0u) << a.err->text;
}

TEST(ShellQuote, Table) {
  // Everything is wrapped in single quotes, so "$(…)" and backticks stay literal text. An inner
  // quote becomes '\'' — close the quote, add an escaped quote, reopen.
  EXPECT_EQ(setup::shellQuote(""), "''");
  EXPECT_EQ(setup::shellQuote("/tmp/a b"), "'/tmp/a b'");
  EXPECT_EQ(setup::shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(setup::shellQuote("$(rm -rf /)`x`"), "'$(rm -rf /)`x`'");
}

TEST(VerifyNodeChecksum, MatchesMismatchesAndMissingLines) {
  releaseHost host;
  std::string good = setuptest::sha256Hex("pkg"), bad = setuptest::sha256Hex("evil");
  // Lines use "<digest>  <name>" or "<digest> *<name>", and both forms are looked up by name.
  host.srv.Body("/dist/v1/SHASUMS256.txt", 200, bad + "  node-v1-a.tar.xz\n" + good + " *node-v1-b.pkg\n");
  // A falsy result means the listed digest equals the one given.
  EXPECT_FALSE(setup::verifyNodeChecksum("v1", "node-v1-b.pkg", good));

  auto mismatch = setup::verifyNodeChecksum("v1", "node-v1-a.tar.xz", good);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->text, "checksum mismatch for node-v1-a.tar.xz: SHASUMS256.txt lists " + bad +
                                ", downloaded file has " + good);

  auto missing = setup::verifyNodeChecksum("v1", "node-v1-c.msi", good);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text, "no checksum for node-v1-c.msi in SHASUMS256.txt (downloaded file has sha256 " + good + ")");

  // Nothing is published for v2, so the list itself returns 404. That error still carries the
  // downloaded file's digest.
  auto unread = setup::verifyNodeChecksum("v2", "node-v2-c.msi", good);
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->text,
            "could not read SHASUMS256.txt for node-v2-c.msi: HTTP 404 (downloaded file has sha256 " + good + ")");
}

// Probes of an installed Node.js never reach the release host.
TEST(EnsureNode, InstalledNodeIsOkOrWarn) {
  // Each case puts a scripted node on PATH. The version it prints decides ok or warn, with the
  // threshold at 18, and a node that fails reports its standard error as the detail.
  releaseHost host;
  struct {
    std::string script, status, detail;
  } cases[] = {{"echo v20.11.1", "ok", "v20.11.1"},
               {"echo v16.20.0", "warn", "v16.20.0 (CLI expects Node 18+)"},
               {"echo broken >&2; exit 3", "ok", "broken"}};
  for (const auto& c : cases) {
    FakeBin bin;
    bin.Add("node", c.script);
    captured io;
    // capture runs the step with its standard output and error collected into io. With true the
    // step goes ahead without the question that ensureNode(false, …) asks below.
    auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
    EXPECT_EQ(r.name, "Node.js");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(io.out, "");
  }
  // An installed node, in any of these states, ends the step before the index is ever fetched.
  EXPECT_EQ(host.srv.Hits("/dist/index.json"), 0);
}

TEST(EnsureNode, AlpineUsesApkAndNeverReadsTheIndex) {
  releaseHost host;
  FakeBin bin;
  bin.Add("apk");
  // This sudo runs its arguments as given, so the apk call behind it is recorded.
  bin.Add("sudo", "exec \"$@\"");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureNode(true, {"linux", "amd64", "alpine", ""}); });
  EXPECT_EQ(r.status, "installed");
  EXPECT_EQ(r.detail, "apk: nodejs npm");
  // The apk call is the last program run, and no LTS lookup precedes it on Alpine.
  EXPECT_EQ(bin.Calls().back(), "apk add --no-cache nodejs npm");
  EXPECT_EQ(host.srv.Hits("/dist/index.json"), 0);
}

TEST(EnsureNode, LookupFailureAndDecline) {
  releaseHost host;
  FakeBin bin;
  captured io;
  // An empty body with status 500 fails the lookup.
  host.srv.Body("/dist/index.json", 500, "");
  auto failed = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
  EXPECT_EQ(failed.status, "fail");
  EXPECT_EQ(failed.detail, "could not resolve LTS");
  ASSERT_TRUE(failed.err);
  EXPECT_TRUE(contains(failed.err->text, "index.json: HTTP 500"));
  // The lookup failure is returned in the result; nothing is printed.
  EXPECT_EQ(io.out, "");

  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  host.publishNode("v20.1.0", "node-v20.1.0-linux-x64.tar.xz", "x");
  // "2" on standard input answers the install question with no.
  testsupport::ScopedStdin no("2\n");
  auto declined = setuptest::capture(io, [] { return setup::ensureNode(false, linuxAmd64); });
  EXPECT_EQ(declined.status, "fail");
  EXPECT_EQ(declined.detail, "not installed (declined)");
  ASSERT_TRUE(declined.err);
  EXPECT_EQ(declined.err->text, "Node.js is required; install manually or re-run: erp setup");
  EXPECT_TRUE(contains(io.out, "Node.js not found \u2014 latest LTS is v20.1.0"));
  EXPECT_TRUE(contains(io.out, "Install Node.js LTS v20.1.0?"));
  // A decline happens after the lookup but before any download; the package URL is never hit.
  EXPECT_EQ(host.srv.Hits("/dist/v20.1.0/node-v20.1.0-linux-x64.tar.xz"), 0);
}

// The Linux install, end to end: a real tarball, real tar and xz, and a sudo that runs the copy
// script against a test folder instead of /usr/local.
struct linuxInstall {
  std::string version = "v20.99.0";
  std::string file = "node-v20.99.0-linux-x64.tar.xz";
  // Members are built in declaration order, so the tarball exists before bin changes PATH.
  std::string tarball = testsupport::NodeTarball(version);  // before the fake PATH
  releaseHost host;
  TempDir tmp{};
  TempDir usrLocal{};
  FakeBin bin;
  std::string tmpdir;
  // Held by pointer so TMPDIR is set only in the constructor, once the folder exists. Being the
  // last member, it is also the first destroyed, which restores TMPDIR before the folders go.
  std::unique_ptr<ScopedEnv> tmpEnv;

  linuxInstall() {
    host.publishNode(version, file, tarball);
    // A folder name with a single quote and a space tests the quoting of the copy script.
    tmpdir = tmp.file("it's tmp");
    sys::MkdirAll(tmpdir, 0755);
    tmpEnv = std::make_unique<ScopedEnv>("TMPDIR", tmpdir);
    // tar and xz stay real, so extraction really runs under the fake PATH.
    bin.Link("tar", "/usr/bin/tar");
    bin.Link("xz", "/usr/bin/xz");
    // This sudo accepts only "bash -c SCRIPT": any other first argument exits 9. It rewrites
    // /usr/local/ in $3 to the test folder with sed and runs the script with a fixed PATH.
    bin.Add("sudo", "[ \"$1\" = bash ] || exit 9\n"
                    "script=$(printf '%s' \"$3\" | /usr/bin/sed 's#/usr/local/#" + usrLocal.path() + "/#')\n"
                    "PATH=/usr/bin:/bin /bin/bash -c \"$script\"\n");
  }
  // Where the package and the extraction folder used to be, under fixed names.
  std::string oldPkg() const { return sys::JoinPath(tmpdir, file); }
  std::string oldExtract() const { return sys::JoinPath(tmpdir, "node-extract-node-v20.99.0-linux-x64"); }
  // With the private folder's name written WORK.
  std::string expectedScript() const {
    // The quote in "it's tmp" appears as '\'' inside the quoted source path. The trailing hash -r
    // never fails the script.
    return "cp -R '" + tmp.path() + "/it'\\''s tmp/WORK/node-extract-node-v20.99.0-linux-x64'/* /usr/local/ && "
           "{ hash -r 2>/dev/null || true; }";
  }
  // Nothing of the step is left in TMPDIR.
  bool tmpdirEmpty() const { return setuptest::entries(tmpdir).empty(); }
};

// End to end: a stale folder under the old extract name sits in TMPDIR beforehand.
TEST(EnsureNode, LinuxDownloadsChecksExtractsAndCopies) {
  linuxInstall t;
  // A folder left under the old fixed name is neither used nor copied: the step works in its own.
  sys::MkdirAll(t.oldExtract(), 0755);
  testsupport::WriteFile(t.oldExtract() + "/STALE", "old");
  captured io;
  // No node is on PATH, so the step looks up the LTS, downloads, checks, extracts and runs the
  // copy script through the fake sudo.
  auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
  EXPECT_EQ(r.status, "installed");
  // No node is found after the copy either, so the detail asks for a new shell instead of naming a
  // version.
  EXPECT_EQ(r.detail, "installer finished \u2014 open a new shell if node is not on PATH");
  EXPECT_FALSE(r.err);
  // The only recorded program call is the sudo copy, with the private folder written as WORK.
  EXPECT_EQ(setuptest::workAs(t.bin.Calls()), std::vector<std::string>{"sudo bash -c " + t.expectedScript()});
  EXPECT_EQ(testsupport::ReadFile(t.usrLocal.path() + "/MARKER"), "from the tarball");
  EXPECT_TRUE(sys::Exists(t.usrLocal.path() + "/bin/node"));
  EXPECT_FALSE(sys::Exists(t.usrLocal.path() + "/STALE"));
  // Once the step's own folder is gone, only the stale folder remains in TMPDIR, still holding its
  // file, which was never copied.
  EXPECT_EQ(setuptest::entries(t.tmpdir), std::vector<std::string>{"node-extract-node-v20.99.0-linux-x64"});
  EXPECT_TRUE(sys::Exists(t.oldExtract() + "/STALE"));
  EXPECT_TRUE(contains(io.out, "Node.js not found \u2014 latest LTS is v20.99.0"));
  EXPECT_TRUE(contains(io.out, "Downloading " + t.host.srv.url() + "/dist/v20.99.0/" + t.file));
  // Download progress goes to standard error, while the lookup and download lines go to standard
  // output.
  EXPECT_TRUE(contains(io.err, "Downloaded "));
}

// tar extracts the very file that was checked: a package replaced by its path in between changes
// nothing.
TEST(EnsureNode, TarReadsTheCheckedFileNotItsPath) {
  linuxInstall t;
  // This tar first overwrites every package file at its path under the private folder, then runs
  // the real tar.
  t.bin.Add("tar", "for f in " + setup::shellQuote(t.tmpdir) + "/lumo-erp-installer-*/" + t.file +
                       "; do /bin/rm -f \"$f\"; echo swapped > \"$f\"; done\n"
                       "exec /usr/bin/tar \"$@\"");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
  EXPECT_EQ(r.status, "installed") << (r.err ? r.err->text : "");
  EXPECT_EQ(setuptest::workAs(t.bin.Calls()[0]),
            "tar -xJf - -C " + t.tmpdir + "/WORK/node-extract-node-v20.99.0-linux-x64 --strip-components=1");
  EXPECT_EQ(testsupport::ReadFile(t.usrLocal.path() + "/MARKER"), "from the tarball");
}

TEST(EnsureNode, SecondProbeVersionBecomesTheDetail) {
  linuxInstall t;
  // This sudo puts a node on PATH, as the copy into /usr/local would.
  t.bin.Add("sudo", "printf '#!/bin/sh\\necho v20.99.0\\n' > '" + t.bin.path("node") + "'; /bin/chmod +x '" +
                        t.bin.path("node") + "'");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
  EXPECT_EQ(r.status, "installed");
  EXPECT_EQ(r.detail, "v20.99.0");
}

TEST(EnsureNode, ChecksumFailuresRemoveTheDownloadAndInstallNothing) {
  const std::string evil = setuptest::sha256Hex("evil");
  const std::string file = "node-v20.99.0-linux-x64.tar.xz";
  struct {
    std::string sums;
    int status;
    std::string want;  // the error's start; the downloaded file's digest follows `has`
    std::string has;
  } cases[] = {
      {evil + "  " + file + "\n", 200, "checksum mismatch for " + file + ": SHASUMS256.txt lists " + evil,
       "downloaded file has "},
      {"", 200, "no checksum for " + file + " in SHASUMS256.txt", "downloaded file has sha256 "},
      {"", 404, "could not read SHASUMS256.txt for " + file + ": HTTP 404", "downloaded file has sha256 "},
      // Only a digest of 64 hex digits is taken; anything else on the line is never shown.
      {"0000  " + file + "\n", 200, "malformed line for " + file + " in SHASUMS256.txt", "downloaded file has sha256 "},
      {"\x1b]0;pwned\x07\x1b" "c\x1b[8m" + evil.substr(3) + "  " + file + "\n", 200,
       "malformed line for " + file + " in SHASUMS256.txt", "downloaded file has sha256 "},
      {evil + "\xc2\x9b  " + file + "\n", 200, "malformed line for " + file, "downloaded file has sha256 "},
  };
  for (const auto& c : cases) {
    // A fresh install per row, since each run must start from an empty TMPDIR and no recorded
    // calls.
    linuxInstall t;
    // This overrides the checksum list that publishNode served.
    t.host.srv.Body("/dist/v20.99.0/SHASUMS256.txt", c.status, c.sums);
    captured io;
    auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
    EXPECT_EQ(r.status, "fail");
    EXPECT_EQ(r.detail, "download failed");
    ASSERT_TRUE(r.err);
    // Every failure starts with its own text and ends with the real tarball's digest after the
    // `has` phrase.
    EXPECT_EQ(r.err->text.rfind(c.want, 0), 0u) << r.err->text;
    EXPECT_TRUE(contains(r.err->text, c.has + setuptest::sha256Hex(t.tarball))) << r.err->text;
    EXPECT_EQ(r.err->text.find('\x1b'), std::string::npos);
    // A failed check deletes the download and leaves the private folder gone; no program, not even
    // tar, is run.
    EXPECT_TRUE(t.tmpdirEmpty());
    EXPECT_TRUE(t.bin.Calls().empty());
  }
}

TEST(EnsureNode, FailedDownloadRemovesThePartialFile) {
  linuxInstall t;
  // The package response is broken off, so the download cannot complete.
  t.host.srv.EarlyClose("/dist/v20.99.0/" + t.file, 4 << 20, 1 << 20);
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
  EXPECT_EQ(r.status, "fail");
  EXPECT_EQ(r.detail, "download failed");
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(t.tmpdirEmpty());
  EXPECT_TRUE(t.bin.Calls().empty());
  // The install phase is never announced.
  EXPECT_FALSE(contains(io.out, "Installing Node.js"));
}

// A TMPDIR that another user could change is refused before anything is downloaded or run as
// root; a shared one with the sticky bit, as /tmp is, is used.
TEST(EnsureNode, RefusesATmpdirOtherUsersCanChange) {
  const uid_t other = 65534;
  struct {
    std::string name;
    std::function<std::string(const std::string& base)> make;  // gives TMPDIR
    // In want, BASE stands for the test's folder.
    std::string want;  // with BASE for the test's folder; empty when accepted
  } cases[] = {
      {"world-writable",
       [](const std::string& base) {
         // MkdirAll gets 0700, and the explicit chmod then sets the exact mode, which the process
         // umask could not narrow.
         sys::MkdirAll(base + "/open", 0700);
         ::chmod((base + "/open").c_str(), 0777);
         return base + "/open";
       },
       "TMPDIR BASE/open is writable by other users"},
      {"below a world-writable folder",
       [](const std::string& base) {
         // Only the parent is opened, so the error must name BASE/open, not the TMPDIR itself.
         sys::MkdirAll(base + "/open/mine", 0700);
         ::chmod((base + "/open").c_str(), 0777);
         return base + "/open/mine";
       },
       "TMPDIR BASE/open is writable by other users"},
      {"a link into another user's folder",
       [&](const std::string& base) {
         // The link is followed, so the owner check and the error name the target folder.
         sys::MkdirAll(base + "/theirs", 0755);
         ::chown((base + "/theirs").c_str(), other, other);
         ::symlink((base + "/theirs").c_str(), (base + "/link").c_str());
         return base + "/link";
       },
       "TMPDIR BASE/theirs is owned by another user"},
      {"sticky and world-writable",
       [](const std::string& base) {
         // 01777 adds the sticky bit: this row must be accepted and finish installing.
         sys::MkdirAll(base + "/sticky", 0700);
         ::chmod((base + "/sticky").c_str(), 01777);
         return base + "/sticky";
       },
       ""},
  };
  for (const auto& c : cases) {
    linuxInstall t;
    TempDir base;
    std::string dir = c.make(base.path());
    ScopedEnv tmpdir("TMPDIR", dir);
    captured io;
    auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
    if (c.want.empty()) {
      EXPECT_EQ(r.status, "installed") << c.name << ": " << (r.err ? r.err->text : "");
      // Even an accepted shared TMPDIR is left empty after the install.
      EXPECT_EQ(setuptest::entries(dir), std::vector<std::string>{}) << c.name;
      continue;
    }
    std::string want = c.want;
    // BASE is replaced with the path made for this row.
    want.replace(want.find("BASE"), 4, base.path());
    EXPECT_EQ(r.status, "fail") << c.name;
    EXPECT_EQ(r.detail, "download failed") << c.name;
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err->text, want);
    // A refused TMPDIR stops the step before the package request and before any program runs, and
    // writes nothing into it.
    EXPECT_EQ(t.host.srv.Hits("/dist/v20.99.0/" + t.file), 0) << c.name;
    EXPECT_TRUE(t.bin.Calls().empty()) << c.name;
    EXPECT_EQ(setuptest::entries(dir), std::vector<std::string>{}) << c.name;
  }
}

// A host that goes quiet (headers and a few bytes, then nothing) fails the step after the stall
// limit, shortened here to 1 s: the release index, the package and the checksum list alike.
TEST(EnsureNode, AStalledHostFailsTheStep) {
  // The stall limit is cut to 1 s so each stalled request fails quickly.
  ScopedEnv stall("LUMO_TEST_HTTP_STALL_SECONDS", "1");
  struct {
    std::string path, detail, want;  // want: the start of the error, with URL for the stalled one
  } cases[] = {
      {"/dist/index.json", "could not resolve LTS", "download failed: no data for 1s from URL"},
      {"/dist/v20.99.0/node-v20.99.0-linux-x64.tar.xz", "download failed", "download failed: no data for 1s from URL"},
      {"/dist/v20.99.0/SHASUMS256.txt", "download failed",
       "could not read SHASUMS256.txt for node-v20.99.0-linux-x64.tar.xz: download failed: no data for 1s from URL "
       "(downloaded file has sha256 "},
  };
  for (const auto& c : cases) {
    linuxInstall t;
    // Only this path stalls; the other release files are served normally.
    t.host.srv.Stall(c.path, 10);
    captured io;
    auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
    // Held responses are let go before the next row builds a new host.
    t.host.srv.ReleaseStalls();
    std::string want = c.want;
    // URL becomes the full address of the stalled file.
    want.replace(want.find("URL"), 3, t.host.srv.url() + c.path);
    EXPECT_EQ(r.status, "fail") << c.path;
    EXPECT_EQ(r.detail, c.detail) << c.path;
    ASSERT_TRUE(r.err) << c.path;
    // A stalled index fails the lookup; a stalled package or checksum list fails the download. The
    // checksum error is wrapped with the package's digest.
    EXPECT_EQ(r.err->text.rfind(want, 0), 0u) << r.err->text;
    EXPECT_TRUE(t.tmpdirEmpty()) << c.path;
    EXPECT_TRUE(t.bin.Calls().empty()) << c.path;
  }
}

// The checksum list is read up to the package's line; an endless list without it stops at 1 MiB.
TEST(EnsureNode, ChecksumListIsReadOnlyAsFarAsNeeded) {
  const std::string sums = "/dist/v20.99.0/SHASUMS256.txt";
  {
    linuxInstall t;
    // The package's line comes second, followed by 1 GiB of '#'. Reading must stop once that line
    // is found.
    t.host.srv.Stream(sums, setuptest::sha256Hex("x") + "  other.tar.gz\n" + setuptest::sha256Hex(t.tarball) + "  " +
                                t.file + "\n",
                      '#', int64_t{1} << 30);
    captured io;
    auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
    EXPECT_EQ(r.status, "installed") << (r.err ? r.err->text : "");
    // Far less than the 1 GiB padding is sent, and the install still completes.
    EXPECT_LT(t.host.srv.Sent(sums), int64_t{64} << 20);
    EXPECT_TRUE(t.tmpdirEmpty());
  }
  {
    linuxInstall t;
    // Without the package's line, the endless 'y' padding must hit the 1 MiB cap.
    t.host.srv.Stream(sums, setuptest::sha256Hex("x") + "  other.tar.gz\n", 'y', int64_t{1} << 30);
    captured io;
    auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
    EXPECT_EQ(r.status, "fail");
    EXPECT_EQ(r.detail, "download failed");
    ASSERT_TRUE(r.err);
    // The cap error names the full URL of the list and, like the other checksum errors, carries
    // the downloaded digest.
    EXPECT_EQ(r.err->text, "could not read SHASUMS256.txt for " + t.file + ": " + t.host.srv.url() + sums +
                               ": body larger than 1 MiB (downloaded file has sha256 " +
                               setuptest::sha256Hex(t.tarball) + ")");
    EXPECT_LT(t.host.srv.Sent(sums), int64_t{64} << 20);
    EXPECT_TRUE(t.tmpdirEmpty());
    EXPECT_TRUE(t.bin.Calls().empty());
  }
}

// A throw-away local user for the test, removed after it; the name is unique to this process.
struct otherUser {
  // The pid keeps the name distinct between test processes running at once.
  std::string name = "lumot" + std::to_string(::getpid());
  bool made = false;
  otherUser() {
    // Without root, useradd or runuser, made stays false and the test that uses this user skips.
    if (::geteuid() != 0 || !sys::Exists("/usr/sbin/useradd") || !sys::Exists("/usr/sbin/runuser")) return;
    // useradd waits for the user database lock itself; a few tries cover parallel test runs.
    for (int i = 0; i < 5 && !made; ++i) {
      // -M creates no home folder and -N no group of its own. Up to 5 attempts are made until one
      // exits 0.
      made = testsupport::RunProgram({"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", name}).status == 0;
    }
  }
  ~otherUser() {
    // Only a user this object created is deleted.
    if (made) testsupport::RunProgram({"/usr/sbin/userdel", name});
  }
  // Runs a shell script as this user; its exit status.
  int sh(const std::string& script) const {
    // The fixed PATH keeps the test's fake programs away from the other user's shell.
    return testsupport::RunProgram({"/usr/sbin/runuser", "-u", name, "--", "/bin/sh", "-c", "PATH=/usr/bin:/bin; " + script})
        .status;
  }
};

// Another local user shares TMPDIR (sticky and world-writable, as /tmp is): what that user plants
// under the old fixed names is never used, and the step's own folder is closed to that user.
TEST(EnsureNode, AnotherUserCanNeitherPlantNorReach) {
  otherUser other;
  if (!other.made) GTEST_SKIP() << "needs root with useradd and runuser to create a second local user";
  linuxInstall t;
  // 0711 lets the other user pass through the test folder into shared without listing it.
  ASSERT_EQ(::chmod(t.tmp.path().c_str(), 0711), 0);
  std::string shared = t.tmp.file("shared");
  ASSERT_FALSE(sys::MkdirAll(shared, 0755));
  // shared behaves like /tmp: sticky and world-writable.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ScopedEnv tmpdir("TMPDIR", shared);
  std::string victim = t.tmp.file("victim");
  testsupport::WriteFile(victim, "precious");
  // The other user may read the victim but not write it, so only the step could change it.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  // The other user plants a link named like the package pointing at victim, and an open extract
  // folder holding sbin/apt-get.
  ASSERT_EQ(other.sh("cd '" + shared + "' && ln -s '" + victim + "' " + t.file +
                     " && mkdir -m 777 -p node-extract-node-v20.99.0-linux-x64/sbin && "
                     "echo evil > node-extract-node-v20.99.0-linux-x64/sbin/apt-get"),
            0);
  // While the step runs, its sudo looks at the private folder as the other user would.
  std::string probe = t.tmp.file("probe");
  // This sudo records the private folder's mode and owner and whether the other user can list it.
  // It then runs the copy the same way as linuxInstall's sudo.
  t.bin.Add("sudo", "work=$(/bin/ls -d '" + shared + "'/lumo-erp-installer-*) || exit 9\n"
                    "/usr/bin/stat -c '%a %U' \"$work\" > '" + probe + "'\n"
                    "if /usr/sbin/runuser -u " + other.name + " -- /bin/ls \"$work\" >/dev/null 2>&1; then "
                    "echo reachable >> '" + probe + "'; else echo closed >> '" + probe + "'; fi\n"
                    "script=$(printf '%s' \"$3\" | /usr/bin/sed 's#/usr/local/#" + t.usrLocal.path() + "/#')\n"
                    "PATH=/usr/bin:/bin /bin/bash -c \"$script\"\n");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
  EXPECT_EQ(r.status, "installed") << (r.err ? r.err->text : "");
  EXPECT_EQ(testsupport::ReadFile(victim), "precious");
  // The private folder is mode 700, owned by root (the test runs as root), and closed to the other
  // user.
  EXPECT_EQ(testsupport::ReadFile(probe), "700 root\nclosed\n");
  EXPECT_EQ(testsupport::ReadFile(t.usrLocal.path() + "/MARKER"), "from the tarball");
  // Nothing from the planted extract folder reaches the copy target.
  EXPECT_FALSE(sys::Exists(t.usrLocal.path() + "/sbin/apt-get"));
  // The planted entries stay; the step leaves nothing of its own in shared.
  EXPECT_EQ(setuptest::entries(shared), (std::vector<std::string>{"node-extract-node-v20.99.0-linux-x64", t.file}));
}

TEST(EnsureNode, FailedInstallRemovesPackageAndFolder) {
  struct {
    std::string pkgContent;  // empty: the real tarball
    std::string sudo;
    std::string want;
  } cases[] = {{"not an archive", "exit 0", "exit status 2"},
               {"", "exit 1", "exit status 1"},
               // The copy script itself runs, and its cp fails (the target is no folder).
               {"", "script=$(printf '%s' \"$3\" | /usr/bin/sed 's#/usr/local/#/dev/null/#')\n"
                    "PATH=/usr/bin:/bin /bin/bash -c \"$script\"",
                "exit status 1"}};
  // Each error is the bare exit status of the failing command, under the "install failed" detail.
  for (const auto& c : cases) {
    linuxInstall t;
    if (!c.pkgContent.empty()) t.host.publishNode(t.version, t.file, c.pkgContent);
    t.bin.Add("sudo", c.sudo);
    captured io;
    auto r = setuptest::capture(io, [] { return setup::ensureNode(true, linuxAmd64); });
    EXPECT_EQ(r.status, "fail");
    EXPECT_EQ(r.detail, "install failed");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text, c.want);
    // The package and the private folder are removed after any of these failures.
    EXPECT_TRUE(t.tmpdirEmpty());
  }
}

TEST(EnsureNode, DarwinAndWindowsRunTheirInstallers) {
  struct {
    Platform p;
    std::string file;
    std::string call;  // with PKG for the package path
  } cases[] = {{darwinArm64, "node-v20.99.0-darwin-arm64.pkg", "sudo installer -pkg PKG -target /"},
               {{"darwin", "amd64", "", ""}, "node-v20.99.0-darwin-x64.pkg", "sudo installer -pkg PKG -target /"},
               {windowsAmd64, "node-v20.99.0-x64.msi", "msiexec /i PKG /qn"}};
  for (const auto& c : cases) {
    releaseHost host;
    host.publishNode("v20.99.0", c.file, "package " + c.file);
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    FakeBin bin;
    bin.Add("sudo");
    bin.Add("msiexec");
    captured io;
    auto r = setuptest::capture(io, [&] { return setup::ensureNode(true, c.p); });
    EXPECT_EQ(r.status, "installed") << c.file;
    std::string call = c.call;
    // PKG is the package inside the private folder, written as WORK.
    call.replace(call.find("PKG"), 3, tmp.path() + "/WORK/" + c.file);
    EXPECT_EQ(setuptest::workAs(bin.Calls()), std::vector<std::string>{call});
    // The private folder and its package are gone after the installer returns.
    EXPECT_EQ(setuptest::entries(tmp.path()), std::vector<std::string>{});
  }
}

TEST(EnsureNode, EmptyTmpdirMeansSlashTmp) {
  releaseHost host;
  std::string file = "node-v20.77.0-x64.msi";
  host.publishNode("v20.77.0", file, "msi");
  // An empty TMPDIR falls back to /tmp, so the private folder is made there.
  ScopedEnv tmpdir("TMPDIR", "");
  FakeBin bin;
  bin.Add("msiexec");
  captured io;
  auto r = setuptest::capture(io, [] { return setup::ensureNode(true, windowsAmd64); });
  EXPECT_EQ(r.status, "installed");
  std::vector<std::string> calls = bin.Calls();
  EXPECT_EQ(setuptest::workAs(calls), std::vector<std::string>{"msiexec /i /tmp/WORK/" + file + " /qn"});
  ASSERT_EQ(calls.size(), 1u);
  // The private folder's path is cut from the recorded call. It is as long as the prefix plus six
  // characters, e.g. "/tmp/lumo-erp-installer-" + 6.
  std::string work = calls[0].substr(std::string("msiexec /i ").size(), std::string("/tmp/lumo-erp-installer-XXXXXX").size());
  // The folder under /tmp is removed once the installer finishes.
  EXPECT_FALSE(sys::Exists(work)) << work;
}

// On a terminal: the download line is redrawn on standard error and the spinner names the install.
TEST(EnsureNode, TerminalShowsDownloadLineThenSpinner) {
  const std::string file = "node-v20.99.0-darwin-arm64.pkg";
  // 300,000 bytes is 292.97 KiB, shown as 293.0KB in the progress and final download lines.
  auto t = setuptest::stepOnTerminal(
      [&](releaseHost& host) { host.publishNode("v20.99.0", file, std::string(300000, 'p')); },
      [] { return setup::ensureNode(true, darwinArm64); });
  EXPECT_EQ(t.report, "installed|installer finished \u2014 open a new shell if node is not on PATH");
  // inOrder requires these pieces in this sequence: the lookup line, the download URL, the redrawn
  // progress reaching 100%, the final download line, the spinner's install text, and its last
  // clear.
  EXPECT_TRUE(setuptest::inOrder(t.screen, {"Node.js not found \u2014 latest LTS is v20.99.0",
                                            "Downloading http://", "/dist/v20.99.0/" + file, "\r\x1b[2K[",
                                            " 100%  293.0KB / 293.0KB  ", "\r\x1b[2KDownloaded 293.0KB",
                                            " Installing Node.js\u2026", "\r\x1b[2K"}))
      << t.screen;
}

TEST(InstallNodePackage, UnsupportedSystem) {
  // Only the system name matters here; the path and the empty File are never used before the
  // refusal.
  auto err = setup::installNodePackage({"plan9", "amd64", "", ""}, "/tmp/x", sys::File{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "unsupported OS for Node install: plan9");
}

}  // namespace
