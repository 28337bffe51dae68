// The arrow-key selection menu, its numbered fallback and the yes/no confirmation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/sys/error.h"

namespace prompt {

struct Selection {
  int index = -1;                 // chosen option, or -1 when left or failed
  std::optional<sys::Error> err;  // "cancelled", a read error, "no options to select"
};

Selection Select(const std::string& title, const std::vector<std::string>& options, int defaultIdx);

bool Confirm(const std::string& label, bool defaultYes);

// The pieces of the menu below are its own; they are declared here so they can be tested alone.

constexpr int maxVisibleOptions = 12;
constexpr int tabIndentCols = 8;
// How long a lone escape byte waits for the rest of a key (over ssh an arrow's bytes may come
// in two reads) before it counts as Esc.
constexpr int escapeWaitMs = 50;

// What a key asks the menu to do. Stop is Ctrl+Z, which raw mode hands over as a plain byte.
enum class Key { None, Cancel, Leave, Enter, Up, Down, Stop };
// The first key in bytes and the number of bytes it takes. used is 0 when the bytes are only
// the start of an escape sequence that more bytes may complete (a lone escape byte included).
Key nextKey(std::string_view bytes, size_t& used);

Selection selectMenu(const std::string& title, const std::vector<std::string>& options, int defaultIdx,
                     int escWaitMs = escapeWaitMs);
Selection selectNumbered(const std::string& title, const std::vector<std::string>& options, int defaultIdx);

// Draws the menu over the previous drawing of prevDrawn lines; gives the lines now in use.
int renderSelect(const std::string& title, const std::vector<std::string>& options, int idx, int& offset,
                 int prevDrawn, int width);
int clampOffset(int idx, int n, int vis, int offset);
void clearSelect(int lines);
void echoChoice(const std::string& title, const std::string& value);

std::string titleStyle(std::string_view title);
std::string selectTitlePrimary(std::string_view title);
int terminalWidth(int fd);

std::string truncate(std::string_view s, int width);
// Cut to the columns the text takes on a terminal of that width, where a tab moves to the next
// multiple of 8 (at most the last column); with "…" and a reset when cut.
std::string truncateColumns(std::string_view s, int width);
std::string truncateANSI(std::string_view s, int width);
std::string stripANSI(std::string_view s);

}  // namespace prompt
