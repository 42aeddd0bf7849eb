// The simulator program: the firmware on the simulated board, with the
// command line that drives it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"
#include "bridge.h"
#include "cm3/cm3.h"
#include "cpu.h"
#include "dev_input.h"
#include "firmware_view.h"
#include "program_file.h"
#include "sim.h"
#include "vcd.h"

namespace {

const char kUsage[] =
    "usage: veltor [options]\n"
    "\n"
    "Runs the veltor firmware on a simulated LPC1768. The firmware's console\n"
    "(semihosting) goes to standard output; the simulator's own messages go\n"
    "to standard error.\n"
    "\n"
    "options:\n"
    "  --stop-at SECONDS  stop after SECONDS of virtual time and exit 0\n"
    "  --rt               pace virtual time to the wall clock (default)\n"
    "  --no-rt            run as fast as possible\n"
    "  --input FILE       bytes of FILE go to the PC link, in order\n"
    "  --uart0 pty        attach UART0 to a pseudo-terminal (its path is\n"
    "                     printed on standard error)\n"
    "  --uart0 tcp:PORT   attach UART0 to TCP port PORT on 127.0.0.1\n"
    "  --program FILE     load the trajectory program in FILE (x,y,z per\n"
    "                     line, at most 50 lines, # comments) into the\n"
    "                     program store when the scheduler starts\n"
    "  --vcd FILE         write the waveforms of the run to FILE (Value\n"
    "                     Change Dump, 1 ns steps of virtual time): the LED\n"
    "                     P0.22, PWM1.1 to PWM1.6, UART0 TXD and RXD line\n"
    "                     levels, the trajectory's current line and the\n"
    "                     setpoint X, Y, Z last handed to the PIC link\n"
    "  --image FILE       run the chip image FILE (an ELF for the LPC1768)\n"
    "                     on the emulated Cortex-M3 instead of the built-in\n"
    "                     firmware\n"
    "  --no-semihosting   with --image: no debugger serves semihosting; a\n"
    "                     BKPT escalates to HardFault\n"
    "  --gdb PORT         with --image: serve a debugger (GDB remote\n"
    "                     protocol) on 127.0.0.1:PORT; the CPU waits at reset\n"
    "                     until the debugger continues\n"
    "  --help             show this text\n"
    "\n"
    "Without --input, standard input feeds the PC link: on a terminal each\n"
    "line typed goes out with CR LF when Enter is pressed; from a pipe or\n"
    "file the bytes go unchanged, as fast as the link takes them (in the\n"
    "real-mode build, onto UART0's line at its bit rate). Ctrl-C ends the\n"
    "run.\n"
    "\n"
    "exit status: 0 stopped or interrupted, 1 the program could not be\n"
    "loaded into the firmware, 2 bad usage (a malformed program file\n"
    "included), 3 the firmware stopped in a fault or default handler.\n";

bool parseSeconds(const char* text, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0) || v > 1e7) return false;
  *out = v;
  return true;
}

}  // namespace

extern "C" int sim_host_main(int argc, char** argv) {
  sim::RunOptions options;
  std::string inputPath;
  std::string uart0Spec;
  std::string vcdPath;
  std::string programPath;
  sim::cm3::ImageOptions image;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--rt") {
      options.realTime = true;
    } else if (arg == "--no-rt") {
      options.realTime = false;
    } else if (arg == "--stop-at" && i + 1 < argc) {
      if (!parseSeconds(argv[++i], &options.stopAtSeconds)) {
        std::fprintf(stderr, "veltor: --stop-at wants a number of seconds\n");
        return 2;
      }
    } else if (arg == "--input" && i + 1 < argc) {
      inputPath = argv[++i];
    } else if (arg == "--uart0" && i + 1 < argc) {
      uart0Spec = argv[++i];
    } else if (arg == "--program" && i + 1 < argc) {
      programPath = argv[++i];
    } else if (arg == "--vcd" && i + 1 < argc) {
      vcdPath = argv[++i];
    } else if (arg == "--image" && i + 1 < argc) {
      image.path = argv[++i];
    } else if (arg == "--no-semihosting") {
      image.semihosting = false;
    } else if (arg == "--gdb" && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "veltor: --gdb wants a TCP port (0..65535)\n");
        return 2;
      }
      image.gdbPort = static_cast<int>(port);
    } else {
      std::fprintf(stderr, "veltor: unknown option '%s'\n%s", arg.c_str(),
                   kUsage);
      return 2;
    }
  }

  if (image.path.empty() && (image.gdbPort >= 0 || !image.semihosting)) {
    std::fprintf(stderr, "veltor: --gdb and --no-semihosting need --image\n");
    return 2;
  }
  sim::DevInputOptions input;
  if (!inputPath.empty()) {
    input.fd = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (input.fd < 0) {
      std::fprintf(stderr, "veltor: cannot open %s: %s\n", inputPath.c_str(),
                   std::strerror(errno));
      return 2;
    }
  } else {
    input.fd = STDIN_FILENO;
    input.terminal = isatty(STDIN_FILENO) != 0;
    input.nonBlocking = options.realTime;
  }

  // The program is read whole before the run; nothing is loaded from a
  // file with a fault in it.
  static sim::Program program;
  bool programLoadFailed = false;
  if (!programPath.empty()) {
    std::string error;
    if (!sim::readProgramFile(programPath, &program, &error)) {
      std::fprintf(stderr, "veltor: %s\n", error.c_str());
      return 2;
    }
    sim::onSchedulerStart([&programLoadFailed, programPath] {
      if (sim::loadProgram(sim::firmwareView(), program)) {
        sim::logf("program %s: %zu lines loaded into ptj_program",
                  programPath.c_str(), program.count);
      } else {
        sim::logf("program %s: the firmware has no ptj_program to load it",
                  programPath.c_str());
        programLoadFailed = true;
        sim::requestStop();
      }
    });
  }

  sim::installBoard();
  if (!uart0Spec.empty()) {
    std::string error;
    if (!sim::attachUart0(uart0Spec, &error)) {
      std::fprintf(stderr, "veltor: --uart0 %s: %s\n", uart0Spec.c_str(),
                   error.c_str());
      return 2;
    }
  }
  if (!vcdPath.empty()) {
    std::string error;
    if (!sim::openVcd(vcdPath, &error)) {
      std::fprintf(stderr, "veltor: cannot create %s: %s\n", vcdPath.c_str(),
                   error.c_str());
      return 2;
    }
  }
  sim::attachFirmwareStdout();
  const bool vcd = !vcdPath.empty();
  options.afterPowerOn = [input, vcd] {
    if (vcd) sim::startVcd();
    sim::startDevInput(input);
  };
  sim::RunResult result;
  if (!image.path.empty()) {
    std::string error;
    if (!sim::cm3::runImage(image, options, &result, &error)) {
      std::fprintf(stderr, "veltor: %s\n", error.c_str());
      return 2;
    }
  } else {
    result = sim::runFirmware(options);
  }
  sim::flushConsole();
  // Stopped, interrupted or halted: the waveforms up to that point.
  if (vcd) sim::finishVcd(result.at);
  if (result.end == sim::RunEnd::Halted) {
    std::fprintf(stderr, "veltor: firmware stopped in %s at %.6f s\n",
                 result.haltedIn.c_str(),
                 static_cast<double>(result.at) / sim::kPicosPerSecond);
    return 3;
  }
  if (programLoadFailed) {
    std::fprintf(stderr, "veltor: %s not loaded\n", programPath.c_str());
    return 1;
  }
  return 0;
}
