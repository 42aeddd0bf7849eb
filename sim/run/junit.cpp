/*
 * Turns a run's check cases into one XML string and, on request, writes it to disk. junitReport
 * walks the cases twice, because the counts and the total time stand in the opening tags, ahead of
 * the first case. writeJunit builds the whole string before it opens the file, and reports failure
 * through its return value and *error.
 */
#include "sim/run/junit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/out/xml_text.h"

namespace sim {
namespace {

// Six decimals, so anything finer than a microsecond is rounded: one and a half seconds of
// picoseconds gives "1.500000".
std::string seconds(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f",
                static_cast<double>(t) / kPicosPerSecond);
  return text;
}

}  // namespace

std::string junitReport(const std::vector<CheckCase>& cases) {
  std::size_t failures = 0;
  std::size_t skipped = 0;
  Time total = 0;
  for (const CheckCase& c : cases) {
    failures += c.failed ? 1 : 0;
    skipped += c.skipped ? 1 : 0;
    total += c.at;
  }
  // The outer and inner elements share this attribute text, as the report has a single suite.
  const std::string counts =
      " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
      std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
      std::to_string(skipped) + "\" time=\"" + seconds(total) + "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites" + counts + ">\n";
  out += "  <testsuite name=\"veltor\"" + counts + ">\n";
  for (const CheckCase& c : cases) {
    out += "    <testcase name=\"" + xmlEscaped(c.name) + "\" classname=\"" +
           xmlEscaped(c.classname) + "\" time=\"" + seconds(c.at) + "\"";
    if (!c.failed && !c.skipped) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    // A case marked both failed and skipped gets the failure element alone, though both counts
    // above include it.
    if (c.failed) {
      out += "      <failure message=\"" + xmlEscaped(c.message) +
             "\" type=\"check\">" + xmlEscaped(c.message) + "&#10;at " +
             seconds(c.at) + " s of virtual time; last console line: " +
             xmlEscaped(c.lastConsoleLine) + "</failure>\n";
    } else {
      out += "      <skipped message=\"" + xmlEscaped(c.message) + "\"/>\n";
    }
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

bool writeJunit(const std::string& path, const std::vector<CheckCase>& cases,
                std::string* error) {
  const std::string text = junitReport(cases);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written =
      std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Kept before fclose, which may overwrite errno and hide why fwrite fell short.
  const int writeErrno = errno;
  // fwrite may leave data in the stdio buffer, so a full disk can first show here, at the final
  // flush.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    *error = "cannot write " + path + ": " +
             std::strerror(written ? errno : writeErrno);
    return false;
  }
  return true;
}

}  // namespace sim
