// The simulator program: the firmware on the simulated board, with the
// command line that drives it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline.h"
#include "sim/cm3/cm3.h"
#include "sim/core/board.h"
#include "sim/core/sim.h"
#include "sim/host/cpu.h"
#include "sim/out/vcd.h"
#include "sim/run/bridge.h"
#include "sim/run/dev_input.h"
#include "sim/run/firmware_view.h"
#include "sim/run/program_file.h"

namespace {

constexpr const char* kName = "veltor";

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = cmdline::kExitUsage;
constexpr int kExitHalted = 3;

const char kUsage[] =
    "usage: veltor [options]\n"
    "\n"
    "Runs the veltor firmware on a simulated LPC1768. The firmware's console\n"
    "(semihosting) goes to standard output; the simulator's own messages go\n"
    "to standard error.\n"
    "\n"
    "options (each also as --option=value):\n"
    "  --stop-at SECONDS  stop after SECONDS of virtual time (0 to 10000000,\n"
    "                     decimal) and exit 0\n"
    "  --rt               pace virtual time to the wall clock (default)\n"
    "  --no-rt            run as fast as possible\n"
    "  --input FILE       bytes of FILE go to the PC link, in order, as the\n"
    "                     link takes them\n"
    "  --uart0 pty        attach UART0 to a pseudo-terminal\n"
    "  --uart0 pty:PATH   the same, with PATH a symbolic link to it (removed\n"
    "                     at exit; an existing file that is not a symbolic\n"
    "                     link is never replaced)\n"
    "  --uart0 tcp:PORT   attach UART0 to TCP port PORT on 127.0.0.1; 0 takes\n"
    "                     a free port. One client at a time: another one is\n"
    "                     accepted and closed at once\n"
    "                     Where UART0 is goes to standard error in one line:\n"
    "                     \"uart0: pty PATH\" or \"uart0: tcp "
    "127.0.0.1:PORT\".\n"
    "                     Only the real-mode build carries the PC link on\n"
    "                     UART0; the development-mode build refuses --uart0\n"
    "  --program FILE     load the trajectory program in FILE (x,y,z per\n"
    "                     line, at most 50 lines, # comments) into the\n"
    "                     program store when the scheduler starts\n"
    "  --vcd FILE         write the waveforms of the run to FILE (Value\n"
    "                     Change Dump, 1 ns steps of virtual time): the LED\n"
    "                     P0.22, PWM1.1 to PWM1.6, UART0 TXD and RXD line\n"
    "                     levels, the trajectory's current line and the\n"
    "                     setpoint X, Y, Z last handed to the PIC link\n"
    "  --console FILE     the firmware's console goes to FILE instead of\n"
    "                     standard output\n"
    "  --image FILE       run the chip image FILE (an ELF for the LPC1768)\n"
    "                     on the emulated Cortex-M3 instead of the built-in\n"
    "                     firmware\n"
    "  --no-semihosting   with --image: no debugger serves semihosting; a\n"
    "                     BKPT escalates to HardFault\n"
    "  --gdb PORT         with --image: serve a debugger (GDB remote\n"
    "                     protocol) on 127.0.0.1:PORT (0: a free one); the\n"
    "                     CPU waits at reset until the debugger continues\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "Without --input, standard input feeds the PC link: on a terminal each\n"
    "line typed goes out with CR LF when Enter is pressed; from a pipe or\n"
    "file the bytes go unchanged, as fast as the link takes them (in the\n"
    "real-mode build, onto UART0's line at its bit rate). At most 4 KB wait\n"
    "for the link; the input is read no faster. Ctrl-C or SIGTERM ends the\n"
    "run.\n"
    "\n"
    "exit status:\n"
    "  0  stopped at --stop-at, or interrupted (Ctrl-C, SIGTERM)\n"
    "  1  the program could not be loaded into the firmware, or the\n"
    "     waveform file or the console file could not be written\n"
    "  2  bad command line, or an input, output or program file that cannot\n"
    "     be used (a malformed program file included)\n"
    "  3  the firmware stopped in a fault or default handler\n";

struct Options {
  sim::RunOptions run;
  std::string inputPath;
  std::string uart0Spec;
  std::string vcdPath;
  std::string consolePath;
  std::string programPath;
  sim::cm3::ImageOptions image;
  std::uint64_t gdbPort = 0;
  bool gdb = false;
};

// The command line; a line per option.
std::vector<cmdline::Option> optionTable(Options* o) {
  return {
      {"--stop-at", true,
       cmdline::decimalInto("--stop-at", 0, 1e7, &o->run.stopAtSeconds)},
      {"--rt", false,
       [o](const std::string&, std::string*) {
         o->run.realTime = true;
         return true;
       }},
      {"--no-rt", false,
       [o](const std::string&, std::string*) {
         o->run.realTime = false;
         return true;
       }},
      {"--input", true, cmdline::textInto("--input", &o->inputPath)},
      {"--uart0", true, cmdline::textInto("--uart0", &o->uart0Spec)},
      {"--vcd", true, cmdline::textInto("--vcd", &o->vcdPath)},
      {"--console", true, cmdline::textInto("--console", &o->consolePath)},
      {"--program", true, cmdline::textInto("--program", &o->programPath)},
      {"--image", true, cmdline::textInto("--image", &o->image.path)},
      {"--no-semihosting", false,
       [o](const std::string&, std::string*) {
         o->image.semihosting = false;
         return true;
       }},
      {"--gdb", true,
       [o](const std::string& value, std::string* error) {
         o->gdb = true;
         return cmdline::unsignedInto("--gdb", 0, 65535, &o->gdbPort)(value,
                                                                      error);
       }},
  };
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kName, message.c_str());
  return kExitUsage;
}

// The same regular file for input and output would overwrite the input
// while it is read.
bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return S_ISREG(a.st_mode) && ::stat(path.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

extern "C" int sim_host_main(int argc, char** argv) {
  // A closed standard input would be taken by the first file opened.
  if (::fcntl(STDIN_FILENO, F_GETFD) < 0) {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != STDIN_FILENO) {
      ::dup2(fd, STDIN_FILENO);
      ::close(fd);
    }
  }
  Options o;
  const int parsed =
      cmdline::handle(argc, argv, kName, kUsage, optionTable(&o));
  if (parsed >= 0) return parsed;

  if (o.image.path.empty() && (o.gdb || !o.image.semihosting)) {
    return refuse("--gdb and --no-semihosting need --image");
  }
  if (o.gdb) o.image.gdbPort = static_cast<int>(o.gdbPort);

  sim::DevInputOptions input;
  if (!o.inputPath.empty()) {
    input.fd = ::open(o.inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (input.fd < 0) {
      return refuse("cannot open input " + o.inputPath + ": " +
                    std::strerror(errno));
    }
  } else {
    input.fd = STDIN_FILENO;
    input.terminal = isatty(STDIN_FILENO) != 0;
    input.nonBlocking = o.run.realTime;
  }
  struct stat inputStat {};
  if (::fstat(input.fd, &inputStat) != 0) {
    return refuse("cannot use the input: " + std::string(std::strerror(errno)));
  }
  if (S_ISDIR(inputStat.st_mode)) {
    return refuse("input " + o.inputPath + " is a directory");
  }
  for (const std::string* out : {&o.vcdPath, &o.consolePath}) {
    if (!out->empty() && sameFile(inputStat, *out)) {
      return refuse(*out + " is also the input; refusing to overwrite it");
    }
  }
  if (!o.vcdPath.empty() && o.vcdPath == o.consolePath) {
    return refuse("--vcd and --console name the same file");
  }
  if (!o.uart0Spec.empty() && COM_LINK_MODE != 1 && o.image.path.empty()) {
    return refuse(
        "--uart0: in this build (development mode) the PC link reads "
        "standard input and UART0 does not carry it; use the real-mode build "
        "(preset host-real)");
  }

  // The program is read whole before the run; nothing is loaded from a
  // file with a fault in it.
  static sim::Program program;
  bool programLoadFailed = false;
  if (!o.programPath.empty()) {
    std::string error;
    if (!sim::readProgramFile(o.programPath, &program, &error)) {
      return refuse(error);
    }
    const std::string programPath = o.programPath;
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

  int consoleFd = -1;
  if (!o.consolePath.empty()) {
    consoleFd = ::open(o.consolePath.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (consoleFd < 0) {
      return refuse("cannot create " + o.consolePath + ": " +
                    std::strerror(errno));
    }
    sim::setConsoleFd(consoleFd);
  }

  sim::installBoard();
  if (!o.uart0Spec.empty()) {
    std::string error;
    if (!sim::attachUart0(o.uart0Spec, &error)) {
      return refuse("--uart0 " + o.uart0Spec + ": " + error);
    }
  }
  if (!o.vcdPath.empty()) {
    std::string error;
    if (!sim::openVcd(o.vcdPath, &error)) {
      sim::detachBridges();
      return refuse("cannot create " + o.vcdPath + ": " + error);
    }
  }
  sim::attachFirmwareStdout();
  const bool vcd = !o.vcdPath.empty();
  o.run.afterPowerOn = [input, vcd] {
    if (vcd) sim::startVcd();
    sim::startDevInput(input);
  };
  sim::RunResult result;
  if (!o.image.path.empty()) {
    std::string error;
    if (!sim::cm3::runImage(o.image, o.run, &result, &error)) {
      sim::detachBridges();
      return refuse(error);
    }
  } else {
    result = sim::runFirmware(o.run);
  }
  sim::flushConsole();
  sim::detachBridges();
  int status = kExitOk;
  // Stopped, interrupted or halted: the waveforms up to that point.
  if (vcd) {
    sim::finishVcd(result.at);
    const std::string error = sim::vcdError();
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s; the waveforms are lost\n", kName,
                   error.c_str());
      status = kExitFailed;
    }
  }
  const std::string consoleError = sim::consoleError();
  if (!consoleError.empty()) {
    std::fprintf(stderr, "%s: cannot write the console%s%s: %s\n", kName,
                 o.consolePath.empty() ? "" : " to ", o.consolePath.c_str(),
                 consoleError.c_str());
    status = kExitFailed;
  } else if (consoleFd >= 0 && ::close(consoleFd) != 0) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kName,
                 o.consolePath.c_str(), std::strerror(errno));
    status = kExitFailed;
  }
  if (result.end == sim::RunEnd::Halted) {
    std::fprintf(stderr, "%s: firmware stopped in %s at %.6f s\n", kName,
                 result.haltedIn.c_str(),
                 static_cast<double>(result.at) / sim::kPicosPerSecond);
    return kExitHalted;
  }
  if (programLoadFailed) {
    std::fprintf(stderr, "%s: %s not loaded\n", kName, o.programPath.c_str());
    return kExitFailed;
  }
  return status;
}
