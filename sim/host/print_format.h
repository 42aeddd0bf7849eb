// The few printf conversions the firmware's console trace is made of,
// formatted without the C library's general machinery: the trace prints
// thousands of lines a simulated second.
#ifndef VELTOR_SIM_PRINT_FORMAT_H
#define VELTOR_SIM_PRINT_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace sim {

// Formats `format` into `out` (at most size - 1 characters and a
// terminating null) as printf would, for the conversions %d %i %u %x %X
// %c %s and %%, each with the flags '-' and '0' and a width of at most
// two digits. Returns the length of the text, or -1 when the format holds
// anything else, %s meets a null pointer or the text does not fit: the
// caller then leaves the whole format to the C library. `args` is
// consumed either way.
int formatCommon(char* out, std::size_t size, const char* format,
                 std::va_list args);

}  // namespace sim

#endif
