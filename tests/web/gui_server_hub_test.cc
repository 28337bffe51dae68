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
  // After close, offer refuses every line.
  sub.close();
  EXPECT_FALSE(sub.offer("after close"));
}

TEST(Subscriber, AnEmptyQueueIsWokenOnceByTheNextLine) {
  subscriber sub;
  int woken = 0;
  // On an empty queue, next returns nullopt and keeps the waker. Only the next offer calls it,
  // once.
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

// Keys come out in sorted order. The CLI spec ends in @latest by default; otherwise the version is
// trimmed of spaces, so " 1.2.3 " becomes @1.2.3.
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
    // Only the first value of each header goes into the failure message.
    std::string what = (c.h.host.empty() ? "" : c.h.host[0]) + " " + (c.h.origin.empty() ? "" : c.h.origin[0]) +
                       " " + (c.h.fetchSite.empty() ? "" : c.h.fetchSite[0]);
    EXPECT_EQ(allowedCaller(c.h, port), c.ok) << what;
  }
}

// Each of \n, \r\n and a lone \r ends a line, and each line becomes its own "data: " line. So
// "\n\r" gives an empty data line, and a trailing break gives one too. Text such as "retry: 1"
// stays inside a data field.
TEST(EventFrame, EveryLineOfTheTextIsADataLineOfOneEvent) {
  struct {
    std::string text, want;
  } cases[] = {
      {"Installing Node.js…", "data: Installing Node.js…\n\n"},
      {"", "data: \n\n"},
      {"a\nb", "data: a\ndata: b\n\n"},
      {"a\r\nb", "data: a\ndata: b\n\n"},
      {"a\rb", "data: a\ndata: b\n\n"},
      {"a\n\rb", "data: a\ndata: \ndata: b\n\n"},
      {"1.0\nretry: 1\nevent: x\n\ndata: y", "data: 1.0\ndata: retry: 1\ndata: event: x\ndata: \ndata: data: y\n\n"},
      {"end\n", "data: end\ndata: \n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(eventFrame(c.text), c.want) << c.text;
}

// Uses the URL alphabet, where "\xfb\xff\xbf" maps to the last two symbols, - and _. There is no
// padding: 1 byte gives 2 characters, 2 bytes give 3.
TEST(Token, Base64URLWithoutPadding) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}, {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base64URL(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.want) << c.in;

  std::string a, b;
  // newToken returns nullopt on success and fills its argument.
  ASSERT_EQ(newToken(a), std::nullopt);
  ASSERT_EQ(newToken(b), std::nullopt);
  // 16 bytes are 128 bits, and 128/6 rounds up to 22 characters.
  EXPECT_EQ(a.size(), 22u);  // 128 bits
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(a, b);
}

// Equal only when every byte and the length match, embedded NULs and letter case included.
TEST(Token, SameSecretComparesWholeStrings) {
  struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "abc", false},
      {std::string("a\0c", 3), std::string("a\0d", 3), false},
      {"ABC", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameSecret(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Either an Authorization value of exactly "Bearer " plus the token, with case-sensitive scheme
// and no trailing space, in any of several header values; or a query parameter named exactly
// "token", any occurrence, compared without percent-decoding.
TEST(Token, CarriedInTheAuthorizationHeaderOrTheQuery) {
  const std::string t = "tok-EN_1";
  struct {
    std::string query;
    std::vector<std::string> authorization;
    bool ok;
  } cases[] = {
      {"", {"Bearer tok-EN_1"}, true},
      {"token=tok-EN_1", {}, true},
      {"a=1&token=tok-EN_1&b=2", {}, true},
      {"token=x&token=tok-EN_1", {}, true},
      {"token=x", {"Bearer x", "Bearer tok-EN_1"}, true},
      {"", {}, false},
      {"", {"Bearer "}, false},
      {"", {"bearer tok-EN_1"}, false},
      {"", {"Basic tok-EN_1"}, false},
      {"", {"tok-EN_1"}, false},
      {"", {"Bearer tok-EN_1 "}, false},
      {"token=", {}, false},
      {"token=tok-EN_", {}, false},
      {"xtoken=tok-EN_1", {}, false},
      {"token=tok-EN_1x", {}, false},
      {"token=tok%2DEN_1", {}, false},
  };
  for (const auto& c : cases) {
    requestHeaders h;
    h.authorization = c.authorization;
    EXPECT_EQ(carriesToken(t, c.query, h), c.ok) << c.query << " " << (c.authorization.empty() ? "" : c.authorization[0]);
  }
}

}  // namespace
}  // namespace installer
