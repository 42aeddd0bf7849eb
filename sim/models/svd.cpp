// Prints the register description of the board's peripheral blocks
// (registers.h) as a CMSIS-SVD file, for a debugger's register view:
//
//   veltor_svd [FILE]     (standard output without FILE)
#include <cstdio>
#include <string>

#include "sim/models/registers.h"
#include "sim/out/xml_text.h"

namespace {

// Maps an access to the keyword that CMSIS-SVD defines for it. The switch has no default, so a
// compiler that checks enumerations can point out an enumerator added later.
const char* accessName(sim::Access a) {
  switch (a) {
    case sim::Access::ReadOnly:
      return "read-only";
    case sim::Access::WriteOnly:
      return "write-only";
    case sim::Access::ReadWrite:
      return "read-write";
  }
  // Reached for a value outside the enumerators; without it the function would run off its end
  // without returning a value.
  return "read-write";
}

// Writes the whole document in one pass and leaves the stream open. Failed writes are not checked
// here: they stay recorded in the stream's error flag, which main() tests afterwards.
void printSvd(std::FILE* out) {
  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<device schemaVersion=\"1.3\" "
               "xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
               "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
               "  <name>LPC1768</name>\n"
               "  <version>1.0</version>\n"
               "  <description>The peripheral blocks the simulated LPC1768 "
               "board models, from the models' own registers</description>\n"
               "  <cpu>\n"
               "    <name>CM3</name>\n"
               "    <revision>r2p0</revision>\n"
               "    <endian>little</endian>\n"
               "    <mpuPresent>true</mpuPresent>\n"
               "    <fpuPresent>false</fpuPresent>\n"
               "    <nvicPrioBits>5</nvicPrioBits>\n"
               "    <vendorSystickConfig>false</vendorSystickConfig>\n"
               "  </cpu>\n"
               "  <addressUnitBits>8</addressUnitBits>\n"
               "  <width>32</width>\n"
               "  <size>32</size>\n"
               "  <peripherals>\n");
  std::size_t count = 0;
  const sim::PeripheralInfo* peripherals = sim::boardPeripherals(&count);
  for (std::size_t i = 0; i < count; ++i) {
    const sim::PeripheralInfo& p = peripherals[i];
    // Descriptions are free text and pass through xmlEscaped(), while names are printed as they
    // are and so must stay plain identifiers in the tables. The escaped temporary lives until the
    // end of the full expression, which keeps its c_str() valid during the call.
    std::fprintf(out,
                 "    <peripheral>\n"
                 "      <name>%s</name>\n"
                 "      <description>%s</description>\n"
                 "      <baseAddress>0x%08X</baseAddress>\n"
                 "      <addressBlock>\n"
                 "        <offset>0x0</offset>\n"
                 "        <size>0x%X</size>\n"
                 "        <usage>registers</usage>\n"
                 "      </addressBlock>\n"
                 "      <registers>\n",
                 p.name, sim::xmlEscaped(p.description).c_str(),
                 static_cast<unsigned>(p.base), static_cast<unsigned>(p.size));
    for (std::size_t r = 0; r < p.registerCount; ++r) {
      const sim::RegisterInfo& reg = p.registers[r];
      std::fprintf(out,
                   "        <register>\n"
                   "          <name>%s</name>\n"
                   "          <description>%s</description>\n",
                   reg.name, sim::xmlEscaped(reg.description).c_str());
      // Marks a shared address as intended. THR, for instance, names RBR, whose offset it repeats.
      // The element stands between description and addressOffset because the schema fixes the
      // order of elements.
      if (reg.alternateOf != nullptr) {
        std::fprintf(out,
                     "          <alternateRegister>%s</alternateRegister>\n",
                     reg.alternateOf);
      }
      // The offset is relative to the block's baseAddress: TCR of PWM1 is printed as 0x4 and lies
      // at 0x40018004.
      std::fprintf(out,
                   "          <addressOffset>0x%X</addressOffset>\n"
                   "          <size>32</size>\n"
                   "          <access>%s</access>\n"
                   "          <resetValue>0x%08X</resetValue>\n",
                   static_cast<unsigned>(reg.offset), accessName(reg.access),
                   static_cast<unsigned>(reg.resetValue));
      // Registers without described fields get no fields element, rather than an empty one.
      if (reg.fieldCount > 0) {
        std::fprintf(out, "          <fields>\n");
        for (std::size_t f = 0; f < reg.fieldCount; ++f) {
          const sim::FieldInfo& field = reg.fields[f];
          // Position is given as lowest bit and width, so NSEL with 16 and 8 covers bits 16 to 23.
          std::fprintf(out,
                       "            <field>\n"
                       "              <name>%s</name>\n"
                       "              <description>%s</description>\n"
                       "              <bitOffset>%u</bitOffset>\n"
                       "              <bitWidth>%u</bitWidth>\n"
                       "              <access>%s</access>\n"
                       "            </field>\n",
                       field.name, sim::xmlEscaped(field.description).c_str(),
                       field.lsb, field.width, accessName(field.access));
        }
        std::fprintf(out, "          </fields>\n");
      }
      std::fprintf(out, "        </register>\n");
    }
    std::fprintf(out,
                 "      </registers>\n"
                 "    </peripheral>\n");
  }
  std::fprintf(out,
               "  </peripherals>\n"
               "</device>\n");
}

}  // namespace

// Exits with 2 for wrong usage, 1 when the file cannot be opened or written, and 0 on success.
int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: veltor_svd [FILE]\n");
    return 2;
  }
  std::FILE* out = stdout;
  if (argc == 2) {
    // Mode "w" empties an existing file at once, so a later write error leaves a partial
    // description behind.
    out = std::fopen(argv[1], "w");
    if (out == nullptr) {
      std::perror(argv[1]);
      return 1;
    }
  }
  printSvd(out);
  // The error flag has to be read before fclose(), after which the stream may no longer be used.
  // The result of fclose() counts too, because buffered output may reach the disk only then and
  // fail there.
  if (std::ferror(out) != 0 || (out != stdout && std::fclose(out) != 0)) {
    std::fprintf(stderr, "veltor_svd: cannot write the description\n");
    return 1;
  }
  return 0;
}
