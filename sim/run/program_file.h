// Trajectory programs as text files, loaded into the program store the way
// a debugger would load them.
//
// One point per line: `x,y,z`, three decimal numbers separated by commas,
// spaces allowed around each. `#` starts a comment that runs to the end of
// the line; blank lines and comment lines are skipped. At most 50 points
// (the program store's lines 0 to 49, in file order); a line at most 255
// characters long. Each number is read as a double and rounded to the
// nearest float; numbers whose float would be infinite, and anything that
// is not a plain decimal number (hexadecimal, inf, nan), are refused.
#ifndef VELTOR_SIM_PROGRAM_FILE_H
#define VELTOR_SIM_PROGRAM_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "sim/run/firmware_view.h"

namespace sim {

constexpr std::size_t kProgramLines = 50;
constexpr std::size_t kProgramLineLength = 255;

struct ProgramPoint {
  float x;
  float y;
  float z;
};

struct Program {
  std::size_t count = 0;
  ProgramPoint points[kProgramLines] = {};
};

// The result of reading one text line of a program file.
enum class LineKind { Empty, Point, Error };

// Reads one line (without its line end; a trailing CR is allowed). On
// Error, `error` holds the reason ("expected x,y,z").
LineKind parseProgramLine(const std::string& line, ProgramPoint* point,
                          std::string* error);

// Reads a whole program from `in`, a line at a time through a buffer of
// kProgramLineLength characters. `name` prefixes the messages. On error,
// `error` is "NAME:LINE: reason", `program` is left empty and false is
// returned.
bool readProgram(std::FILE* in, const std::string& name, Program* program,
                 std::string* error);
// The same from the file at `path` (messages start with the path).
bool readProgramFile(const std::string& path, Program* program,
                     std::string* error);

// Writes the program's points into `ptj_program`, lines 0 to count - 1;
// the other lines keep what they hold. False when the firmware has no
// such global or it is too small.
bool loadProgram(FirmwareView& view, const Program& program);

}  // namespace sim

#endif
