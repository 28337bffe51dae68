// The web installer's shared state: history, event-stream subscribers, end signal, busy counts.
#include "installer/gui_server_hub.h"

#include <map>

namespace installer {

// The wake callback is taken out under mu but called only after mu is released, so a callback that
// calls next again does not deadlock; each registered callback fires at most once.
bool subscriber::offer(const std::string& line) {
  std::function<void()> w;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A full or closed queue drops the line, and broadcast ignores the false, so a slow stream
    // loses lines rather than holding up the hub.
    if (closed || lines.size() >= subscriberRoom) return false;
    lines.push_back(line);
    w.swap(wake);
  }
  if (w) w();
  return true;
}

std::optional<std::string> subscriber::next(std::function<void()> onLine) {
  std::lock_guard<std::mutex> lk(mu);
  if (lines.empty()) {
    // The callback is kept only when the queue is empty; a later offer swaps it out and calls it.
    wake = std::move(onLine);
    return std::nullopt;
  }
  std::string line = std::move(lines.front());
  lines.pop_front();
  return line;
}

void subscriber::close() {
  std::lock_guard<std::mutex> lk(mu);
  closed = true;
  // Dropping wake means a callback still waiting from next is never called after close.
  wake = nullptr;
}

void guiHub::log(const std::string& line) {
  {
    std::lock_guard<std::mutex> lk(mu);
    logs.push_back(line);
  }
  broadcast(line);
}

void guiHub::addStep(const Step& s) {
  {
    std::lock_guard<std::mutex> lk(mu);
    steps.push_back(s);
  }
  broadcast("step:" + s.Name + ":" + s.Status);
}

void guiHub::broadcast(const std::string& line) {
  std::lock_guard<std::mutex> lk(subMu);
  for (const auto& sub : subs) sub->offer(line);
}

// call_once makes any later signalDone a no-op, so done goes from false to true exactly once.
void guiHub::signalDone() {
  std::call_once(once, [this] {
    {
      std::lock_guard<std::mutex> lk(doneMu);
      done = true;
    }
    doneCv.notify_all();
  });
}

void guiHub::waitDone() {
  std::unique_lock<std::mutex> lk(doneMu);
  doneCv.wait(lk, [this] { return done; });
}

bool guiHub::isDone() {
  std::lock_guard<std::mutex> lk(doneMu);
  return done;
}

std::shared_ptr<subscriber> guiHub::subscribe() {
  auto sub = std::make_shared<subscriber>();
  std::lock_guard<std::mutex> lk(subMu);
  subs.insert(sub);
  return sub;
}

void guiHub::unsubscribe(const std::shared_ptr<subscriber>& sub) {
  {
    std::lock_guard<std::mutex> lk(subMu);
    subs.erase(sub);
  }
  sub->close();
}

size_t guiHub::subscriberCount() {
  std::lock_guard<std::mutex> lk(subMu);
  return subs.size();
}

void guiHub::beginRequest() {
  std::lock_guard<std::mutex> lk(busyMu);
  ++inProgress;
}

void guiHub::endRequest() {
  {
    std::lock_guard<std::mutex> lk(busyMu);
    --inProgress;
  }
  busyCv.notify_all();
}

std::string encodeJSON(const nlohmann::ordered_json& v) {
  // An indent of -1 gives compact output; the replace handler puts U+FFFD in place of invalid
  // UTF-8 rather than throwing.
  std::string raw = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // These bytes occur only inside strings, so escaping them everywhere keeps the JSON valid.
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out + "\n";
}

nlohmann::ordered_json optionsObject(const Options& o) {
  // std::map orders the keys, and ordered_json keeps insertion order, so the output is cliSpec,
  // noLaunch, skipDocker, yes.
  std::map<std::string, nlohmann::ordered_json> sorted = {
      {"cliSpec", o.cliPackageSpec()},
      {"noLaunch", o.NoLaunch},
      {"skipDocker", o.SkipDocker},
      {"yes", o.Yes},
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : sorted) j[k] = v;
  return j;
}

}  // namespace installer
