// The line report as JSON: what `velta-cli log report --json` prints, and the figures the HTML
// page draws its charts from.
#pragma once

#include <string>

#include "line_report.h"

namespace velta {

// The figures as one JSON object, indented, with a newline at the end.
std::string LineReportJson(const LineReport& report);

// The same object on one line, with no newline.
std::string LineReportJsonLine(const LineReport& report);

}  // namespace velta
