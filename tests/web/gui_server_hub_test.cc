// JSON encoding, the options object and the caller check of the web installer.
#include "installer/gui_server_hub.h"

#include <gtest/gtest.h>

#include "installer/gui_server_api.h"

namespace installer {
namespace {

TEST(EncodeJSON, CompactWithOneLineEndAndHTMLSafeEscapes) {
  struct {
    nlohmann::ordered_json value;
    std::string want;
  } cases[] = {
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\"\n"},
      {"line\u2028para\u2029end", "\"line\\u2028para\\u2029end\"\n"},
      {"Installing Node.js…", "\"Installing Node.js…\"\n"},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\"\n"},
      {{{"k<", 1}, {"a", true}}, "{\"k\\u003c\":1,\"a\":true}\n"},
      {listJSON(std::vector<std::string>{}), "null\n"},
      {listJSON(std::vector<std::string>{"x", "y"}), "[\"x\",\"y\"]\n"},
      {listJSON(std::vector<Step>{}), "null\n"},
      {Step{"Node.js", "ok", "v20.11.1", ""}, "{\"name\":\"Node.js\",\"status\":\"ok\",\"detail\":\"v20.11.1\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.value), c.want);
}

TEST(Subscriber, HoldsAtMost32LinesNotYetTaken) {
  subscriber sub;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(sub.offer("l" + std::to_string(i)), i < 32) << i;
  // Taking one line frees room for one line only, however many wait behind it.
  EXPECT_EQ(sub.next(nullptr), "l0");
  EXPECT_TRUE(sub.offer("next"));
  EXPECT_FALSE(sub.offer("dropped"));
  for (int i = 1; i < 32; ++i) EXPECT_EQ(sub.next(nullptr), "l" + std::to_string(i));
  EXPECT_EQ(sub.next(nullptr), "next");
  sub.close();
  EXPECT_FALSE(sub.offer("after close"));
}

TEST(Subscriber, AnEmptyQueueIsWokenOnceByTheNextLine) {
  subscriber sub;
  int woken = 0;
  EXPECT_EQ(sub.next([&] { ++woken; }), std::nullopt);
  EXPECT_TRUE(sub.offer("a"));
  EXPECT_TRUE(sub.offer("b"));
  EXPECT_EQ(woken, 1);  // the waker is spent: the stream takes what came when it runs
  EXPECT_EQ(sub.next(nullptr), "a");
  EXPECT_EQ(sub.next(nullptr), "b");
  EXPECT_EQ(sub.next([&] { ++woken; }), std::nullopt);
  sub.close();  // a closed queue wakes nobody
  EXPECT_FALSE(sub.offer("late"));
  EXPECT_EQ(woken, 1);
}

TEST(OptionsObject, KeysSortedAndValuesFromTheOptions) {
  Options none;
  EXPECT_EQ(encodeJSON(optionsObject(none)),
            "{\"cliSpec\":\"@lumo-erp/cli@latest\",\"noLaunch\":false,\"skipDocker\":false,\"yes\":false}\n");
  Options all;
  all.Yes = all.SkipDocker = all.NoLaunch = true;
  all.CLIVersion = " 1.2.3 ";
  EXPECT_EQ(encodeJSON(optionsObject(all)),
            "{\"cliSpec\":\"@lumo-erp/cli@1.2.3\",\"noLaunch\":true,\"skipDocker\":true,\"yes\":true}\n");
}

TEST(AllowedCaller, OnlyThisServersOwnOrigin) {
  const int port = 4321;
  struct {
    requestHeaders h;
    bool ok;
  } cases[] = {
      {{{"127.0.0.1:4321"}, {}, {}, {}}, true},
      {{{"localhost:4321"}, {}, {}, {}}, true},
      {{{"LocalHost:4321"}, {"http://localhost:4321"}, {"same-origin"}, {}}, true},
      {{{"127.0.0.1:4321"}, {"http://127.0.0.1:4321"}, {"none"}, {}}, true},
      {{{}, {}, {}, {}}, false},
      {{{"127.0.0.1"}, {}, {}, {}}, false},
      {{{"127.0.0.1:43210"}, {}, {}, {}}, false},
      {{{"evil.example:4321"}, {}, {}, {}}, false},
      {{{"127.0.0.1:4321", "127.0.0.1:4321"}, {}, {}, {}}, false},
      {{{"127.0.0.1:4321"}, {"http://127.0.0.1:4322"}, {}, {}}, false},
      {{{"127.0.0.1:4321"}, {"https://127.0.0.1:4321"}, {}, {}}, false},
      {{{"127.0.0.1:4321"}, {"null"}, {}, {}}, false},
      {{{"127.0.0.1:4321"}, {"http://127.0.0.1:4321", "http://evil.example"}, {}, {}}, false},
      {{{"127.0.0.1:4321"}, {}, {"same-site"}, {}}, false},
      {{{"127.0.0.1:4321"}, {}, {"cross-site"}, {}}, false},
      {{{"127.0.0.1:4321"}, {}, {"Same-Origin"}, {}}, false},
  };
  for (const auto& c : cases) {
    std::string what = (c.h.host.empty() ? "" : c.h.host[0]) + " " + (c.h.origin.empty() ? "" : c.h.origin[0]) +
                       " " + (c.h.fetchSite.empty() ? "" : c.h.fetchSite[0]);
    EXPECT_EQ(allowedCaller(c.h, port), c.ok) << what;
  }
}

}  // namespace
}  // namespace installer
