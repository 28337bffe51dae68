// Coloured output: colour wrappers, labelled and warning lines, the box-drawn table.
#include "utils/console/console.h"

#include <algorithm>

#include "utils/sys/term.h"
#include "utils/sys/text.h"
#include "utils/sys/utf8.h"

namespace console {
namespace {

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kGray = "\x1b[90m";
constexpr std::string_view kOrange = "\x1b[38;2;255;140;0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kTableBlue = "\x1b[38;2;59;130;246m";
constexpr std::string_view kReset = "\x1b[0m";

// Room for code, text and reset is reserved up front, and the reset always closes the result so
// the colour stops at the end of s.
std::string wrap(std::string_view code, std::string_view s) {
  std::string out;
  out.reserve(code.size() + s.size() + kReset.size());
  out.append(code).append(s).append(kReset);
  return out;
}

// The whole text in one write, so nothing else on the terminal lands inside it.
void emit(std::string_view text) { sys::WriteAll(1, text); }

// The four-iterator std::equal gives false when lengths differ, and only A to Z are folded, so
// "DOMAIN" equals "Domain" but "Domains" does not.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Column widths are fixed once at construction, and their count comes from the headers alone; a
// row's cells beyond that count are neither measured nor printed.
class TableWriter {
 public:
  TableWriter(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows)
      : widths_(headers.size(), 0) {
    // Each column is as wide as its widest visible cell, colour codes not counted: a header
    // "Domain" (6) and a cell "example.org" (11) give 11.
    for (size_t i = 0; i < headers.size(); ++i) widths_[i] = visibleWidth(headers[i]);
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size() && i < widths_.size(); ++i) {
        widths_[i] = std::max(widths_[i], visibleWidth(row[i]));
      }
    }
  }

  std::string border(std::string_view left, std::string_view mid, std::string_view right) const {
    std::string line(left);
    for (size_t i = 0; i < widths_.size(); ++i) {
      if (i > 0) line += mid;
      // Two more dashes than the width cover the single space on each side of a cell, so borders
      // line up with rows.
      for (size_t k = 0; k < widths_[i] + 2; ++k) line += "─";
    }
    line += right;
    return line;
  }

  std::string row(const std::vector<std::string>& cells, bool boldAll, bool boldFirstCol) const {
    std::string line = "│";
    for (size_t i = 0; i < widths_.size(); ++i) {
      // A row shorter than the headers is padded with empty cells.
      std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : std::string_view();
      size_t w = visibleWidth(cell);
      size_t pad = widths_[i] > w ? widths_[i] - w : 0;
      line += ' ';
      // An empty or code-only cell gets no styling, so a blanked repeated domain carries no stray
      // codes.
      bool styled = (boldAll || (boldFirstCol && i == 0)) && !stripANSI(cell).empty();
      if (styled) {
        line.append(kBold).append(kTableBlue).append(cell).append(kReset);
      } else {
        line.append(cell);
      }
      // One leading space, the cell and pad + 1 spaces make width + 2 columns: width 11 and cell
      // "a.io" give 1 + 4 + 8 = 13.
      line.append(pad + 1, ' ');
      line += "│";
    }
    return line;
  }

 private:
  std::vector<size_t> widths_;
};

}  // namespace

size_t ansiEscape(std::string_view s, size_t pos) {
  // At least three bytes must remain from pos, so an escape and "[" at the very end are never read
  // past.
  if (pos + 2 >= s.size() || s[pos] != '\x1b' || s[pos + 1] != '[') return 0;
  size_t i = pos + 2;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
  // The length includes the final "m": for "\x1b[1;36m" at 0 the scan stops at 6 and returns 7;
  // any other final byte gives 0.
  return i < s.size() && s[i] == 'm' ? i + 1 - pos : 0;
}

std::string Green(std::string_view s) { return wrap(kGreen, s); }
std::string Red(std::string_view s) { return wrap(kRed, s); }
std::string Cyan(std::string_view s) { return wrap(kCyan, s); }
std::string Gray(std::string_view s) { return wrap(kGray, s); }
std::string Orange(std::string_view s) { return wrap(kOrange, s); }

void PrintGray(std::string_view msg) { emit(Gray(msg) + "\n"); }

void WarnOrange(std::string_view msg) {
  std::string line;
  line.append(kOrange).append(kBold).append("⚠ ").append(msg).append(kReset).append("\n");
  emit(line);
}

void PrintLabeled(std::string_view label, std::string_view message) {
  std::string l = sys::TrimSpace(label);
  if (!l.empty() && l.back() != ':') l += ':';
  emit(Cyan(l) + " " + Gray(message) + "\n");
}

void PrintTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  // Without headers there are no columns to size, so nothing is printed.
  if (headers.empty()) return;
  TableWriter t(headers, rows);
  const std::string separator = t.border("├", "┼", "┤");
  emit(t.border("┌", "┬", "┐") + "\n");
  emit(t.row(headers, true, false) + "\n");
  emit(separator + "\n");
  // In a table whose first header is Domain, each run of rows sharing a domain shows it once, and
  // a separator starts each new domain.
  const bool groupByDomain = equalFoldASCII(headers[0], "Domain");
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::string> cells = rows[r];
    if (groupByDomain && r > 0 && !cells.empty() && !rows[r - 1].empty()) {
      // The comparison reads the previous row as given, not its blanked copy, so a third row of
      // the same domain is blanked too.
      if (cells[0] == rows[r - 1][0]) {
        cells[0].clear();
      } else {
        emit(separator + "\n");
      }
    }
    emit(t.row(cells, false, groupByDomain) + "\n");
  }
  emit(t.border("└", "┴", "┘") + "\n");
}

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // An escape byte that starts no code is kept; the search goes on from the byte after it,
    // so each byte is looked at a bounded number of times.
    size_t n = s[i] == '\x1b' ? ansiEscape(s, i) : 0;
    if (n > 0) {
      i += n;
    } else {
      // Plain bytes up to the next escape byte are copied in one append rather than one at a time.
      size_t next = s.find('\x1b', i + 1);
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(i, next - i));
      i = next;
    }
  }
  return out;
}

size_t visibleWidth(std::string_view s) { return sys::RuneCount(stripANSI(s)); }

}  // namespace console
