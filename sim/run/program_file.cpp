// Trajectory program files: parsing and loading into the program store.
#include "sim/run/program_file.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/run/input_file.h"

namespace sim {
namespace {

constexpr char kShape[] = "expected x,y,z";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A plain decimal number: sign, digits with at most one point, an optional
// exponent; blanks around it.
bool parseNumber(const std::string& field, float* out, std::string* error) {
  // [b, e) shrinks from both ends past the blanks; an all-blank field becomes an empty text and
  // fails the digit count below.
  std::size_t b = 0;
  std::size_t e = field.size();
  while (b < e && isBlank(field[b])) ++b;
  while (e > b && isBlank(field[e - 1])) --e;
  const std::string text = field.substr(b, e - b);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "-" do not.
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) {
    *error = kShape;
    return false;
  }
  // In "-1.5e2" the scan above stops at the 'e' with two digits counted; the exponent then needs
  // at least one digit of its own, so "1e" and "1e+" are refused.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
      ++expDigits;
    }
    if (expDigits == 0) {
      *error = kShape;
      return false;
    }
  }
  // Leftover characters refuse the field: "1.2.3" stops at the second point, "0x10" at the x.
  // strtod would take hexadecimal, inf and nan, so the form is settled before it is called.
  if (i != text.size()) {
    *error = kShape;
    return false;
  }
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  const double value = std::strtod(text.c_str(), nullptr);
  const float f = static_cast<float>(value);
  // ERANGE can also mean a value too close to zero; testing for infinity lets 1e-400 through and
  // refuses 1e400.
  if (errno == ERANGE && std::isinf(value)) {
    *error = text + " is outside the float range";
    return false;
  }
  // Catches values that fit a double but not a float, such as 1e39.
  if (std::isinf(f)) {
    *error = text + " is outside the float range";
    return false;
  }
  *out = f;
  return true;
}

}  // namespace

LineKind parseProgramLine(const std::string& line, ProgramPoint* point,
                          std::string* error) {
  std::string text = line;
  // Removed here because isBlank does not count CR, which would otherwise spoil the third number.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const std::size_t hash = text.find('#');
  if (hash != std::string::npos) text.erase(hash);
  std::size_t nonBlank = 0;
  while (nonBlank < text.size() && isBlank(text[nonBlank])) ++nonBlank;
  if (nonBlank == text.size()) return LineKind::Empty;

  std::string fields[3];
  std::size_t start = 0;
  for (int f = 0; f < 3; ++f) {
    const std::size_t comma = text.find(',', start);
    // The first two fields must end at a comma and the third must not have one: "1,2" fails at f =
    // 1, "1,2,3,4" at f = 2.
    if ((f < 2) != (comma != std::string::npos)) {
      *error = kShape;
      return LineKind::Error;
    }
    fields[f] = text.substr(start, f < 2 ? comma - start : std::string::npos);
    start = comma + 1;
  }
  // Parsed into a local, so *point stays untouched unless all three numbers are good.
  ProgramPoint p{};
  if (!parseNumber(fields[0], &p.x, error) ||
      !parseNumber(fields[1], &p.y, error) ||
      !parseNumber(fields[2], &p.z, error)) {
    return LineKind::Error;
  }
  *point = p;
  return LineKind::Point;
}

bool readProgram(std::FILE* in, const std::string& name, Program* program,
                 std::string* error) {
  // Points gather here and reach *program only once the whole input has been accepted; each
  // failure path empties *program instead.
  Program read;
  char buffer[kProgramLineLength];
  std::size_t n = 0;
  unsigned long lineNumber = 0;
  auto fail = [&](const std::string& reason) {
    *error = name + ":" + std::to_string(lineNumber) + ": " + reason;
    *program = Program();
    return false;
  };
  bool pending = false;  // characters of a line not yet handled
  int c;
  do {
    c = std::getc(in);
    if (c != EOF && c != '\n') {
      // Counted at a line's first character, so an error in the middle of a line already names the
      // right one. Empty lines are counted at their newline below.
      if (!pending) ++lineNumber;
      pending = true;
      // A NUL is refused wherever it stands, even inside a comment.
      if (c == '\0') return fail(kShape);
      // Tested before storing, so 255 characters fit and the 256th fails. Comments and a trailing
      // CR count towards the length.
      if (n == sizeof buffer) {
        return fail("line longer than " + std::to_string(kProgramLineLength) +
                    " characters");
      }
      buffer[n++] = static_cast<char>(c);
      continue;
    }
    if (c == '\n' && !pending) ++lineNumber;
    // After a final newline there is nothing left to parse. A last line without one is still
    // pending, so it is parsed first and the loop ends afterwards.
    if (c == EOF && !pending) break;
    pending = false;
    ProgramPoint point;
    std::string reason;
    const LineKind kind =
        parseProgramLine(std::string(buffer, n), &point, &reason);
    n = 0;
    switch (kind) {
      case LineKind::Empty:
        break;
      case LineKind::Point:
        // The 51st point is refused before it could be stored past the end of the array.
        if (read.count == kProgramLines) {
          return fail("more than " + std::to_string(kProgramLines) +
                      " points (the program store has " +
                      std::to_string(kProgramLines) + " lines)");
        }
        read.points[read.count++] = point;
        break;
      case LineKind::Error:
        return fail(reason);
    }
  } while (c != EOF);
  if (std::ferror(in)) {
    return fail(std::strerror(errno));
  }
  if (read.count == 0) {
    *error = name + ": no points (each line x,y,z)";
    *program = Program();
    return false;
  }
  *program = read;
  return true;
}

bool readProgramFile(const std::string& path, Program* program,
                     std::string* error) {
  // Only a regular file: a directory, a FIFO or a device is refused
  // before anything is read (and a FIFO without a writer before waiting).
  std::string reason;
  const int fd = openInput(path, InputKind::File, &reason);
  std::FILE* in = fd < 0 ? nullptr : ::fdopen(fd, "r");
  if (in == nullptr) {
    if (fd >= 0) {
      // Taken before close, which may change errno.
      reason = std::strerror(errno);
      ::close(fd);
    }
    *error = path + ": " + reason;
    *program = Program();
    return false;
  }
  const bool ok = readProgram(in, path, program, error);
  // Closes the descriptor too, as fdopen handed it to the stream.
  std::fclose(in);
  return ok;
}

bool loadProgram(FirmwareView& view, const Program& program) {
  // ptj_Data: three packed floats, 12 bytes a line.
  constexpr std::size_t kLineSize = 3 * sizeof(float);
  static_assert(sizeof(ProgramPoint) == kLineSize, "x, y, z packed");
  // Must come first: with no points, the offset of the last byte below would wrap below zero.
  if (program.count == 0) return true;
  // Checks that the whole range exists before writing any of it.
  unsigned char probe;
  // Reading the last byte is enough, since a global is one contiguous range: two points probe
  // offset 23.
  if (!view.read("ptj_program", program.count * kLineSize - 1, &probe, 1)) {
    return false;
  }
  for (std::size_t i = 0; i < program.count; ++i) {
    if (!view.write("ptj_program", i * kLineSize, &program.points[i],
                    kLineSize)) {
      return false;
    }
  }
  return true;
}

}  // namespace sim
