// The cases of a run as a JUnit XML report, the form CI systems display:
// one <testsuite> named "veltor" holding a <testcase> per case, with a
// <failure> or <skipped> element where it did not pass. Times are virtual
// seconds.
#ifndef VELTOR_SIM_JUNIT_H
#define VELTOR_SIM_JUNIT_H

#include <string>
#include <vector>

#include "sim/run/checks.h"

namespace sim {

// The report's text. Text that is not valid UTF-8 or holds characters XML
// does not allow has them replaced by '?'.
std::string junitReport(const std::vector<CheckCase>& cases);
// Writes the report to `path`; false with the reason in *error.
bool writeJunit(const std::string& path, const std::vector<CheckCase>& cases,
                std::string* error);

}  // namespace sim

#endif
