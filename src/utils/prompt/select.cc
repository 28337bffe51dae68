// The arrow-key selection menu in raw mode, its numbered fallback and the yes/no confirmation.
#include "utils/prompt/select.h"

#include <algorithm>

#include "utils/console/console.h"
#include "utils/sys/io.h"
#include "utils/sys/rawmode.h"
#include "utils/sys/term.h"
#include "utils/sys/text.h"
#include "utils/sys/utf8.h"

namespace prompt {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEllipsis = "…";
constexpr int kDefaultWidth = 80;
constexpr size_t kNumberedBuffer = 4096;

void emit(std::string_view text) { sys::WriteAll(1, text); }

bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One drawn line: erase it, return to its start, the text, then CR LF (raw mode has no output
// translation).
void writeLine(std::string& out, std::string_view text) {
  out.append("\x1b[2K\r").append(text).append("\r\n");
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (size_t nl; (nl = s.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
    parts.push_back(s.substr(pos, nl - pos));
  }
  parts.push_back(s.substr(pos));
  return parts;
}

bool isUp(std::string_view key) { return key == "\x1b[A" || key == "k" || key == "K"; }
bool isDown(std::string_view key) { return key == "\x1b[B" || key == "j" || key == "J"; }

// Longest escape sequence looked at; a longer one is dropped rather than kept waiting for.
constexpr size_t kMaxSequence = 16;

// Base-10 integer with an optional sign, nothing else. Leading zeros are allowed however many;
// a huge magnitude saturates, since it is out of any option range anyway.
bool parseInt(std::string_view s, long long& value) {
  constexpr long long kHuge = 1'000'000'000'000LL;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = std::min(v * 10 + (c - '0'), kHuge);
  }
  value = neg ? -v : v;
  return true;
}

// One line of standard input through a reader of its own; what it read past the line is dropped.
std::string readLine() {
  std::string line;
  char buf[kNumberedBuffer];
  for (;;) {
    sys::ReadBytes r = sys::Read(0, buf, sizeof buf);
    if (r.err) return line;  // end of input or a failure: what arrived is the answer
    std::string_view got(buf, r.n);
    size_t nl = got.find('\n');
    if (nl != std::string_view::npos) return line.append(got.substr(0, nl + 1));
    line.append(got);
  }
}

// Hands each code point of s to fn with whether it shows: an escape byte and what follows it up
// to an ASCII letter do not. fn returns false to stop.
template <class Fn>
void walkVisible(std::string_view s, Fn fn) {
  bool inEscape = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = sys::RuneLen(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool visible = false;
    if (c == 0x1b) {
      inEscape = true;
    } else if (inEscape) {
      if (isLetter(c)) inEscape = false;
    } else {
      visible = true;
    }
    if (!fn(s.substr(i, len), visible)) return;
    i += len;
  }
}

// The text up to the code point that would leave no column for the ellipsis, escape sequences
// before it copied whole, then "…" and a reset. advance gives the column after a code point.
template <class Advance>
std::string cutVisible(std::string_view s, int width, Advance advance) {
  std::string out;
  int col = 0;
  walkVisible(s, [&](std::string_view piece, bool visible) {
    if (visible) {
      int next = advance(col, static_cast<unsigned char>(piece[0]));
      if (next > width - 1) return false;
      col = next;
    }
    out.append(piece);
    return true;
  });
  out.append(kEllipsis).append(kReset);
  return out;
}

}  // namespace

Selection Select(const std::string& title, const std::vector<std::string>& options, int defaultIdx) {
  return selectMenu(title, options, defaultIdx);
}

bool Confirm(const std::string& label, bool defaultYes) {
  Selection s = Select(label, {"Yes", "No"}, defaultYes ? 0 : 1);
  if (s.err || s.index < 0) return false;
  return s.index == 0;
}

Key nextKey(std::string_view b, size_t& used) {
  used = 0;
  if (b.empty()) return Key::None;
  const unsigned char b0 = static_cast<unsigned char>(b[0]);
  if (b0 != 27) {
    used = 1;
    if (b0 == 3) return Key::Cancel;
    if (b0 == 26) return Key::Stop;
    if (b0 == 'q' || b0 == 'Q') return Key::Leave;
    if (b0 == '\r' || b0 == '\n') return Key::Enter;
    if (isUp(b.substr(0, 1))) return Key::Up;
    if (isDown(b.substr(0, 1))) return Key::Down;
    return Key::None;
  }
  if (b.size() < 2) return Key::None;  // more may follow
  if (b[1] == 'O') {
    if (b.size() < 3) return Key::None;
    used = 3;
  } else if (b[1] == '[') {
    // Parameter and intermediate bytes, then one final byte.
    size_t i = 2;
    while (i < b.size() && i < kMaxSequence && b[i] >= 0x20 && b[i] <= 0x3f) ++i;
    if (i == b.size() && i < kMaxSequence) return Key::None;
    used = i < b.size() && b[i] >= 0x40 && b[i] <= 0x7e ? i + 1 : i;
  } else {
    used = 2;  // escape and another key at once (Alt+key): neither counts
    return Key::None;
  }
  std::string_view seq = b.substr(0, used);
  if (isUp(seq)) return Key::Up;
  if (isDown(seq)) return Key::Down;
  return Key::None;  // left, right, Home, End...
}

Selection selectMenu(const std::string& title, const std::vector<std::string>& options, int defaultIdx,
                     int escWaitMs) {
  const int n = static_cast<int>(options.size());
  if (n == 0) return Selection{-1, sys::Error{"no options to select", nullptr}};
  if (defaultIdx < 0 || defaultIdx >= n) defaultIdx = 0;
  const int fd = 0;
  if (!sys::IsTerminal(fd)) return selectNumbered(title, options, defaultIdx);
  sys::RawMode raw(fd);  // restores the saved mode on every way out of here
  if (raw.err()) return selectNumbered(title, options, defaultIdx);

  const int width = terminalWidth(fd);
  int idx = defaultIdx;
  int offset = 0;
  int drawn = 0;
  // Applies one key; a result when the key ends the menu.
  auto apply = [&](Key key) -> std::optional<Selection> {
    switch (key) {
      case Key::Cancel:
        clearSelect(drawn);
        return Selection{-1, sys::Error{"cancelled", nullptr}};
      case Key::Leave:
        clearSelect(drawn);
        return Selection{-1, std::nullopt};
      case Key::Enter:
        clearSelect(drawn);
        echoChoice(selectTitlePrimary(title), stripANSI(options[static_cast<size_t>(idx)]));
        return Selection{idx, std::nullopt};
      case Key::Up:
        idx = (idx - 1 + n) % n;
        drawn = renderSelect(title, options, idx, offset, drawn, width);
        return std::nullopt;
      case Key::Down:
        idx = (idx + 1) % n;
        drawn = renderSelect(title, options, idx, offset, drawn, width);
        return std::nullopt;
      case Key::None:
      case Key::Stop:
        return std::nullopt;
    }
    return std::nullopt;
  };
  std::string pending;  // the start of a key whose other bytes have not arrived yet
  char buf[8];
  for (;;) {
    sys::RawMode::Waited w = raw.Wait(pending.empty() ? -1 : escWaitMs);
    if (w.wake == sys::RawMode::Wake::Draw) {
      // The first drawing, or the same page again once the terminal is back: the shell has
      // written below the old drawing meanwhile, so it goes where the cursor is. Half a key from
      // before is dropped.
      pending.clear();
      drawn = renderSelect(title, options, idx, offset, 0, width);
      continue;
    }
    if (w.wake == sys::RawMode::Wake::Failed) {
      clearSelect(drawn);
      return Selection{-1, w.err};
    }
    if (w.wake == sys::RawMode::Wake::Timeout) {
      // Nothing more came: a lone escape byte is the Esc key, an unfinished sequence nothing.
      Key key = pending == "\x1b" ? Key::Leave : Key::None;
      pending.clear();
      if (auto done = apply(key)) return *done;
      continue;
    }
    sys::ReadBytes r = raw.Read(buf, sizeof buf);
    if (r.err) {
      clearSelect(drawn);
      return Selection{-1, r.err};
    }
    if (r.n == 0) continue;
    pending.append(buf, r.n);
    // Keys typed ahead or sent together come in one read: each in turn, up to the one that ends
    // the menu; what follows that one is dropped.
    size_t pos = 0;
    for (size_t used = 0; pos < pending.size(); pos += used) {
      if (raw.Stale()) {
        pos = pending.size();  // stopped meanwhile: the rest was meant for a page now gone
        break;
      }
      Key key = nextKey(std::string_view(pending).substr(pos), used);
      if (used == 0) break;
      if (key == Key::Stop && raw.Stop()) {
        // What came with it was typed for the shell, not for this menu. Once the terminal is
        // back, Wait asks for the page again.
        pos = pending.size();
        break;
      }
      if (auto done = apply(key)) return *done;
    }
    pending.erase(0, pos);
  }
}

int clampOffset(int idx, int n, int vis, int offset) {
  if (idx < offset) offset = idx;
  if (idx >= offset + vis) offset = idx - vis + 1;
  if (offset < 0) offset = 0;
  int most = std::max(n - vis, 0);
  if (offset > most) offset = most;
  return offset;
}

int renderSelect(const std::string& title, const std::vector<std::string>& options, int idx, int& offset,
                 int prevDrawn, int width) {
  const int n = static_cast<int>(options.size());
  const int vis = std::min(n, maxVisibleOptions);
  offset = clampOffset(idx, n, vis, offset);

  std::string out;
  if (prevDrawn > 0) out += sys::Sprintf("\x1b[%dA", prevDrawn);
  int count = 0;
  auto line = [&](std::string_view text) {
    writeLine(out, text);
    ++count;
  };
  line("");
  std::vector<std::string_view> titleLines = splitLines(title);
  for (size_t i = 0; i < titleLines.size(); ++i) {
    line(truncate(i == 0 ? titleStyle(titleLines[i]) : std::string(titleLines[i]), width));
  }
  const int end = std::min(n, offset + vis);
  for (int i = offset; i < end; ++i) {
    const std::string& opt = options[static_cast<size_t>(i)];
    if (i == idx) {
      std::string text = truncate(replaceAll(opt, kReset, "\x1b[0m\x1b[36m"), width - 10);
      line(std::string("\t").append(console::Cyan("❯ " + text)));
    } else {
      line("\t  " + truncate(opt, width - 10));
    }
  }
  std::string hint = n > maxVisibleOptions ? sys::Sprintf("(%d/%d) ", idx + 1, n) : "";
  // Cut by the columns it takes: its tab is up to 8 wide, and a wrapped line would make the
  // count of drawn lines wrong.
  line(truncateColumns(std::string("\t").append(console::Gray(hint + "↑↓ move · Enter confirm · Esc cancel")), width));
  while (count < prevDrawn) line("");
  emit(out);
  return count;
}

void clearSelect(int lines) {
  if (lines <= 0) return;
  std::string out = sys::Sprintf("\x1b[%dA", lines);
  for (int i = 0; i < lines; ++i) out += "\x1b[2K\r\n";
  out += sys::Sprintf("\x1b[%dA", lines);
  emit(out);
}

void echoChoice(const std::string& title, const std::string& value) {
  emit(console::Cyan(titleStyle(title)) + " " + console::Gray(value) + "\r\n");
}

std::string titleStyle(std::string_view title) {
  std::string t = sys::TrimSpace(title);
  if (t.empty()) return "Select:";
  if (t.back() != ':') t += ':';
  return t;
}

std::string selectTitlePrimary(std::string_view title) {
  return std::string(title.substr(0, title.find('\n')));
}

int terminalWidth(int fd) {
  sys::ColumnsResult c = sys::Columns(fd);
  if (c.err || c.columns <= 0) return kDefaultWidth;
  return c.columns;
}

std::string truncate(std::string_view s, int width) {
  if (width <= 0) return std::string(s);
  if (sys::RuneCount(stripANSI(s)) <= static_cast<size_t>(width)) return std::string(s);
  return truncateANSI(s, width);
}

std::string truncateColumns(std::string_view s, int width) {
  if (width <= 0) return std::string(s);
  // The cursor column after each code point; a tab stops at the last column at most.
  auto advance = [width](int col, unsigned char c) {
    return c == '\t' ? std::min((col / tabIndentCols + 1) * tabIndentCols, width - 1) : col + 1;
  };
  int col = 0;
  walkVisible(s, [&](std::string_view piece, bool visible) {
    if (visible) col = advance(col, static_cast<unsigned char>(piece[0]));
    return true;
  });
  if (col <= width) return std::string(s);
  if (width <= 1) return std::string(kEllipsis);
  return cutVisible(s, width, advance);
}

std::string truncateANSI(std::string_view s, int width) {
  if (width <= 1) return std::string(kEllipsis);
  return cutVisible(s, width, [](int col, unsigned char) { return col + 1; });
}

std::string stripANSI(std::string_view s) {
  std::string out;
  bool inEscape = false;
  for (unsigned char c : s) {
    if (inEscape) {
      if (isLetter(c)) inEscape = false;
      continue;
    }
    if (c == 0x1b) {
      inEscape = true;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

Selection selectNumbered(const std::string& title, const std::vector<std::string>& options, int defaultIdx) {
  const int n = static_cast<int>(options.size());
  std::string out = titleStyle(title) + "\n";
  for (int i = 0; i < n; ++i) out += sys::Sprintf("  %d) ", i + 1) + options[static_cast<size_t>(i)] + "\n";
  out += sys::Sprintf("Select [1-%d] [%d]: ", n, defaultIdx + 1);
  emit(out);

  std::string answer = sys::TrimSpace(readLine());
  long long v = 0;
  if (answer.empty() || !parseInt(answer, v) || v < 1 || v > n) return Selection{defaultIdx, std::nullopt};
  return Selection{static_cast<int>(v - 1), std::nullopt};
}

}  // namespace prompt
