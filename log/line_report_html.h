// The line report as one HTML page with charts, for a supervisor's browser.
#pragma once

#include <string>

#include "line_report.h"

namespace velta {

// One HTML page that needs nothing from elsewhere: `chartjs` is the text of Chart.js, inlined.
// Without it (empty) the page shows the tables and says in place of each chart that Chart.js
// was missing at `chartjs_path`. Every text from the log is escaped.
std::string LineReportHtml(const LineReport& report, const std::string& chartjs,
                           const std::string& chartjs_path);

// Where Debian's libjs-chart.js puts the library.
inline constexpr const char* kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

// A file of the pages built into the program (log/report/..., log/live/...), by its path there:
// "report/report.css". Throws std::runtime_error when it is not built in.
std::string PageFile(const std::string& path);

// Text for HTML: & < > " ' as entities.
std::string HtmlEscape(const std::string& text);

}  // namespace velta
