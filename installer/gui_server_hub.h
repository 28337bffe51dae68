// The web installer's shared state: history, event-stream subscribers, end signal, busy counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/options.h"
#include "installer/pipeline.h"

namespace installer {

// Lines an event stream may hold before further lines are dropped for it.
inline constexpr size_t subscriberRoom = 32;

// The queue of one open event stream. The hub offers lines, the stream takes them.
struct subscriber {
  std::mutex mu;
  std::deque<std::string> lines;
  std::function<void()> wake;  // called once by the next offer, outside mu
  bool closed = false;

  // Never waits: false when the queue is full (the line is dropped) or closed.
  bool offer(const std::string& line);
  // Never waits: takes the oldest line; when there is none, keeps `onLine` for the next offer.
  // One line at a time, so a line leaves the queue's room only when its frame is about to be
  // written.
  std::optional<std::string> next(std::function<void()> onLine);
  void close();
};

struct webServer;

struct guiHub {
  std::mutex mu;  // guards logs and steps; never held together with subMu
  Options opts;
  std::vector<std::string> logs;
  std::vector<Step> steps;
  // The end signal: given once, waited for by the run.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::once_flag once;
  webServer* server = nullptr;
  std::string token;  // the per-run secret every /api/ request must carry
  std::set<std::shared_ptr<subscriber>> subs;
  std::mutex subMu;  // guards subs

  // One install at a time: the setup steps share fixed work paths.
  std::mutex installMu;
  // Set under installMu once a launch (or its "skipped") is accepted: the run is ending, and an
  // install started now would be cut off by the hand-over or the exit.
  bool launchAccepted = false;

  // Requests between their routing and the end of their reply, launch tasks not yet ended, and
  // whether the listener is closed; all under busyMu.
  std::mutex busyMu;
  std::condition_variable busyCv;
  int inProgress = 0;
  int launches = 0;
  bool acceptEnded = false;

  int port = 0;

  void log(const std::string& line);
  void addStep(const Step& s);
  void broadcast(const std::string& line);
  void signalDone();
  void waitDone();
  bool isDone();

  std::shared_ptr<subscriber> subscribe();
  // Removes the queue under subMu, then closes it, so no broadcast meets a closed queue.
  void unsubscribe(const std::shared_ptr<subscriber>& sub);
  size_t subscriberCount();

  void beginRequest();
  void endRequest();
};

// Compact JSON with one line end; "<", ">", "&", U+2028 and U+2029 escaped; bad UTF-8 replaced.
std::string encodeJSON(const nlohmann::ordered_json& v);

// The options object of /api/options, keys sorted.
nlohmann::ordered_json optionsObject(const Options& o);

// A list as JSON: null while empty.
template <typename T>
nlohmann::ordered_json listJSON(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& it : items) arr.push_back(it);
  return arr;
}

}  // namespace installer
