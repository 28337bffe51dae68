// Coloured output: colour wrappers, labelled and warning lines, the box-drawn table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace console {

std::string Green(std::string_view s);
std::string Red(std::string_view s);
std::string Cyan(std::string_view s);
std::string Gray(std::string_view s);
std::string Orange(std::string_view s);

// Each printer formats its whole text and writes it to standard output in one write.
void PrintGray(std::string_view msg);
void WarnOrange(std::string_view msg);
void PrintLabeled(std::string_view label, std::string_view message);
void PrintTable(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

// Colour and bold codes: escape, "[", digits and semicolons, "m". Other escape codes do not match.
// Gives the length of the code that starts at pos, 0 when none does. A plain scan: a regular
// expression engine recurses per character and a long run of digits overflows the stack.
size_t ansiEscape(std::string_view s, size_t pos);

std::string stripANSI(std::string_view s);
// Code points left after stripANSI; a byte that starts no valid UTF-8 sequence counts 1.
size_t visibleWidth(std::string_view s);

}  // namespace console
