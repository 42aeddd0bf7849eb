// Text for XML element content and attribute values (the JUnit report,
// the SVD file).
#ifndef VELTOR_SIM_OUT_XML_TEXT_H
#define VELTOR_SIM_OUT_XML_TEXT_H

#include <string>

namespace sim {

// `s` with &, <, >, quotes and the white space XML keeps only as
// references escaped; bytes that are not valid UTF-8, and characters XML
// does not allow, become '?'.
std::string xmlEscaped(const std::string& s);

}  // namespace sim

#endif
