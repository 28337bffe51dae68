// The terminal front-ends' common look: banner, step header with its bar, steps table.
#pragma once

#include <string>
#include <vector>

#include "installer/pipeline.h"

namespace installer {

inline constexpr int totalWizardSteps = 6;

void printInstallerBanner();
std::string progressBar(int step, int total);
void printStepHeader(int step, const std::string& title);
void printStepsTable(const std::vector<Step>& steps);

// One uncoloured line on standard output, written whole.
void printLine(const std::string& line);

}  // namespace installer
