// Terminal control: is-a-terminal, the raw input mode, width, whole writes.
#pragma once

#include <termios.h>

#include <optional>
#include <string_view>

#include "utils/sys/error.h"

namespace sys {

bool IsTerminal(int fd);

// The raw input mode made from a terminal's mode: no echo, no line editing, no signal keys, reads
// that return as soon as one byte is there, no output translation.
struct termios RawFrom(const struct termios& saved);

// Columns of the terminal; 0 with an error when it cannot be read.
struct ColumnsResult {
  int columns = 0;
  std::optional<Error> err;
};
ColumnsResult Columns(int fd);

// Writes all of s with as few write(2) calls as the descriptor allows (one, normally).
std::optional<Error> WriteAll(int fd, std::string_view s);

}  // namespace sys
