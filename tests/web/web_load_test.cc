// The web mode under load: many polling connections and open streams while installs run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "tests/web/web_run.h"

namespace installer {
namespace {

// Streams, pollers and installs all run at once; every poll must succeed, and every stream must
// get every install's frames whole and in order.
TEST(WebLoad, PollingConnectionsAndStreamsLoseNothingWhileInstallsRun) {
  testsupport::WebRun w;
  w.m.FakeNpmInstallingCLI();
  ASSERT_TRUE(w.Start({"--no-launch", "--skip-docker"})) << w.s->out();

  // 200 pollers times 5 rounds times 2 requests make 2000 requests, alongside 5 installs and 20
  // streams.
  const int streams = 20, pollers = 200, rounds = 5, installs = 5;
  const std::string greeting = "data: connected\n\n";
  std::vector<std::unique_ptr<testsupport::RawStream>> open;
  for (int i = 0; i < streams; ++i) {
    open.push_back(std::make_unique<testsupport::RawStream>(w.port, "GET", w.events()));
    // Each stream is greeted before the load starts, so each one must then receive all 10 install
    // frames.
    ASSERT_TRUE(open.back()->WaitFor(greeting));
  }

  std::atomic<int> failures{0};
  // Set to the number of pollers, so none of them starts its later rounds until every poller has
  // its connection open.
  std::latch allConnected(pollers);
  std::vector<std::thread> threads;
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&] {
      httplib::Client cli("127.0.0.1", w.port);
      // Keep-alive gives each poller a single connection for all its rounds.
      cli.set_keep_alive(true);
      cli.set_default_headers({{"Authorization", "Bearer " + w.token}});
      // The client's own 5-second default failed replies that a loaded machine was slow to send.
      cli.set_read_timeout(std::chrono::minutes(5));
      cli.set_write_timeout(std::chrono::minutes(5));
      auto poll = [&] {
        auto st = cli.Get("/api/status");
        // Checks only the status and one key; any miss, error or timeout counts as a failure.
        if (!st || st->status != 200 || st->body.find("\"platform\"") == std::string::npos) ++failures;
        auto op = cli.Get("/api/options");
        if (!op || op->status != 200 || op->body.find("\"cliSpec\"") == std::string::npos) ++failures;
      };
      poll();
      allConnected.arrive_and_wait();  // every connection is open at once from here
      for (int r = 1; r < rounds; ++r) poll();
    });
  }
  for (int i = 0; i < installs; ++i) {
    threads.emplace_back([&] {
      // The five installs are posted at once; each must still report the CLI as installed.
      auto r = w.Post("/api/install/cli");
      if (r.status != 200 || r.body.find("\"installed\"") == std::string::npos) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  const std::string start = "data: Installing @lumo-erp/cli@latest…\n\n", end = "data: step:@lumo-erp/cli:installed\n\n";
  std::string want = greeting;
  for (int i = 0; i < installs; ++i) want += start + end;
  for (auto& s : open) {
    size_t pos = greeting.size();
    // Waits for 10 frames past the greeting; each "\n\n" is searched for after the previous one,
    // so all frames have arrived before the exact comparison.
    for (int f = 0; f < 2 * installs; ++f) {
      ASSERT_TRUE(s->WaitFor("\n\n", pos));
      pos = s->Body().find("\n\n", pos) + 2;
    }
    // Start and end frames alternate, with no two installs interleaved.
    EXPECT_EQ(s->Body(), want);
  }
  std::string logs = "[", steps = "[";
  for (int i = 0; i < installs; ++i) {
    // The logs and steps must hold exactly one entry per install, in order.
    logs += std::string(i ? "," : "") + "\"Installing @lumo-erp/cli@latest…\"";
    steps += std::string(i ? "," : "") +
             "{\"name\":\"@lumo-erp/cli\",\"status\":\"installed\",\"detail\":\"@lumo-erp/cli@latest\"}";
  }
  EXPECT_EQ(w.Get("/api/logs").body, logs + "]\n");
  EXPECT_EQ(w.Get("/api/steps").body, steps + "]\n");
  w.Post("/api/quit");
  EXPECT_EQ(w.s->Wait(), 0);
}

}  // namespace
}  // namespace installer
