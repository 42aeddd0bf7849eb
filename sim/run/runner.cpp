// The simulator program: the firmware on the simulated board, with the
// command line that drives it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
#include "sim/out/observe.h"
#include "sim/out/vcd.h"
#include "sim/run/bridge.h"
#include "sim/run/checks.h"
#include "sim/run/dev_input.h"
#include "sim/run/firmware_view.h"
#include "sim/run/input_file.h"
#include "sim/run/program_file.h"
#include "sim/run/scenario.h"

namespace {

// Used both as the prefix of messages on standard error and as the program name passed to the
// command-line parser and to the check report.
constexpr const char* kName = "veltor";

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = cmdline::kExitUsage;
// The status for a failed check has no constant here: finishCases() returns it, and it is passed
// on below.
constexpr int kExitHalted = 3;

// The option names, limits and exit statuses are repeated here by hand, so a change in
// optionTable() or in the kExit constants has to be made in this text as well.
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
    "                     accepted and closed at once, unless the client's\n"
    "                     bytes have waited for the line over 10 s\n"
    "  --uart0 tcp:PORT,takeover\n"
    "                     the same, and a new client always takes over\n"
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
    "  --expect-text TEXT the run passes, and ends, once every such TEXT has\n"
    "                     appeared on the console, in the order given\n"
    "  --fail-text TEXT   the run fails as soon as TEXT appears on the "
    "console\n"
    "  --timeout SECONDS  the run fails when the expected texts or the\n"
    "                     scenario are not done by then (virtual time)\n"
    "  --scenario FILE    run the steps of the YAML scenario FILE; several\n"
    "                     run one after another, each from power-on\n"
    "  --junit FILE       write the checks and scenarios as JUnit XML\n"
    "  --trace FILE       write the run as a Chrome trace-event JSON file\n"
    "                     (Perfetto, chrome://tracing): task and exception\n"
    "                     slices, queue and kernel heap counters, console\n"
    "                     lines; bounded in size\n"
    "  --stats            print the run's statistics to standard error at\n"
    "                     the end: CPU share per task and exception, handler\n"
    "                     times, latencies, stack and heap figures\n"
    "  --stats-json FILE  write the same statistics to FILE as JSON\n"
    "  --coverage FILE    with --image: write the image's source lines that\n"
    "                     ran, with their counts, as an lcov tracefile\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "Without --input, standard input feeds the PC link: on a terminal each\n"
    "line typed goes out with CR LF when Enter is pressed; from a pipe or\n"
    "file the bytes go unchanged, as fast as the link takes them (in the\n"
    "real-mode build, onto UART0's line at its bit rate). At most 4 KB wait\n"
    "for the link; the input is read no faster. A terminal is never waited\n"
    "on (an unpaced run goes on to its stop time), and a run in the\n"
    "background does not read it. Ctrl-C or SIGTERM ends the run.\n"
    "\n"
    "exit status:\n"
    "  0  stopped at --stop-at, or interrupted (Ctrl-C, SIGTERM)\n"
    "  1  the program could not be loaded into the firmware, or the\n"
    "     waveform file or the console file could not be written\n"
    "  2  bad command line, or an input, output or program file that cannot\n"
    "     be used (a malformed program file included)\n"
    "  3  the firmware stopped in a fault or default handler\n"
    "  4  a check or a scenario's step failed (one line on standard error\n"
    "     names it, the virtual time and the console's last line)\n";

// What the command line sets. The option handlers hold pointers into this object and the power-on
// callback refers back to it, so the instance in sim_host_main() has to stay where it is until the
// run is over.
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
  sim::CheckOptions checks;
  std::vector<std::string> scenarioPaths;
  std::string junitPath;
  sim::observe::Options observe;
};

// A repeatable option's values, in order.
cmdline::Option listOption(const char* name, std::vector<std::string>* out) {
  // The handler appends, so repeated options add up in the order they are handled. It captures the
  // name and the target pointer by value because it is called after listOption() has returned.
  return {name, true, [name, out](const std::string& value, std::string* e) {
            if (value.empty() || value.size() > sim::kMaxCheckText) {
              *e = std::string(name) + ": from 1 to 1024 characters";
              return false;
            }
            out->push_back(value);
            return true;
          }};
}

// The command line; a line per option.
std::vector<cmdline::Option> optionTable(Options* o) {
  // An entry is the option's name, whether it takes a value, and a handler that returns false with
  // the error text filled in to refuse the value. --rt and --no-rt write the same field, so
  // whichever handler runs last decides.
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
         // Port 0 is a valid value (a free port), so the port number alone can't tell whether the
         // option was given; this flag does.
         o->gdb = true;
         return cmdline::unsignedInto("--gdb", 0, 65535, &o->gdbPort)(value,
                                                                      error);
       }},
      listOption("--expect-text", &o->checks.expectTexts),
      listOption("--fail-text", &o->checks.failTexts),
      {"--timeout", true,
       cmdline::decimalInto("--timeout", 0, 1e7, &o->checks.timeoutSeconds)},
      listOption("--scenario", &o->scenarioPaths),
      {"--junit", true, cmdline::textInto("--junit", &o->junitPath)},
      {"--trace", true, cmdline::textInto("--trace", &o->observe.tracePath)},
      {"--stats", false,
       [o](const std::string&, std::string*) {
         o->observe.stats = true;
         return true;
       }},
      {"--stats-json", true,
       cmdline::textInto("--stats-json", &o->observe.statsJsonPath)},
      {"--coverage", true,
       cmdline::textInto("--coverage", &o->observe.coveragePath)},
  };
}

// Returns the status instead of exiting, so that a caller can first undo what it has set up and
// then write "return refuse(...)".
int refuse(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kName, message.c_str());
  return kExitUsage;
}

// The same regular file for input and output would overwrite the input
// while it is read.
bool sameFile(const struct stat& a, const std::string& path) {
  // Device and inode are compared, not names, so a symbolic or hard link to the input is
  // recognized too. A path that does not exist yet gives false, and so does an input that is not a
  // regular file, such as a pipe or a terminal.
  struct stat b {};
  return S_ISREG(a.st_mode) && ::stat(path.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The order of the stages matters. Input and output paths are compared before an output is opened
// and truncated, scenario and program files are read before anything runs, and the fork for
// several scenarios comes before the board is installed. After the run the outputs are finished
// first, and only then is one exit status chosen.
extern "C" int sim_host_main(int argc, char** argv) {
  // A closed standard input would be taken by the first file opened.
  if (::fcntl(STDIN_FILENO, F_GETFD) < 0) {
    // open() takes the lowest free descriptor, so with standard input closed this normally is
    // descriptor 0 already and nothing more is needed; the dup2() below covers the other case.
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != STDIN_FILENO) {
      ::dup2(fd, STDIN_FILENO);
      ::close(fd);
    }
  }
  Options o;
  const int parsed =
      cmdline::handle(argc, argv, kName, kUsage, optionTable(&o));
  // Zero or more is a finished exit status; a negative value means that the run goes ahead.
  if (parsed >= 0) return parsed;

  if (o.image.path.empty() && (o.gdb || !o.image.semihosting)) {
    return refuse("--gdb and --no-semihosting need --image");
  }
  // The handler has limited the port to 65535, so the narrowing to int loses nothing. Without
  // --gdb the image options keep their own default.
  if (o.gdb) o.image.gdbPort = static_cast<int>(o.gdbPort);

  // There are three cases: a file named by --input, standard input, and scenarios without --input.
  // In the last one neither branch below is taken and the defaults stay, so standard input is not
  // chosen and the scenario's own steps supply the bytes.
  sim::DevInputOptions input;
  if (!o.inputPath.empty()) {
    std::string reason;  // never waits for a FIFO's writer
    input.fd = sim::openInput(o.inputPath, sim::InputKind::Stream, &reason);
    if (input.fd < 0) {
      return refuse("cannot open input " + o.inputPath + ": " + reason);
    }
  } else if (o.scenarioPaths.empty()) {
    input.fd = STDIN_FILENO;
    input.terminal = isatty(STDIN_FILENO) != 0;
    // A terminal is read when something has been typed, never waited on:
    // an unpaced run goes on to its stop time whatever is typed.
    input.nonBlocking = o.run.realTime || input.terminal;
    if (input.terminal && ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) {
      // Started in the background (&): the terminal belongs to the shell's
      // foreground job, and reading it would stop this run. Not read.
      input.fd = -1;
      input.terminal = false;
      std::fprintf(stderr,
                   "%s: standard input is the terminal of another job; "
                   "not read\n",
                   kName);
    }
    // A run put in the background later reads an error instead of being
    // stopped by the shell.
    std::signal(SIGTTIN, SIG_IGN);
  }
  // Zeroed because fstat() is skipped when there is no input: a mode of 0 is neither a directory
  // nor a regular file, so the directory check and sameFile() both let it pass.
  struct stat inputStat {};
  if (input.fd >= 0 && ::fstat(input.fd, &inputStat) != 0) {
    return refuse("cannot use the input: " + std::string(std::strerror(errno)));
  }
  if (S_ISDIR(inputStat.st_mode)) {
    return refuse("input " + o.inputPath + " is a directory");
  }
  // This has to come before the outputs are opened. With "--input a.bin --console ./a.bin",
  // opening the console file would empty the input before its first byte was read.
  for (const std::string* out : {&o.vcdPath, &o.consolePath}) {
    if (!out->empty() && sameFile(inputStat, *out)) {
      return refuse(*out + " is also the input; refusing to overwrite it");
    }
  }
  // Compared as text, since neither file needs to exist at this point and there may be no inode to
  // look at.
  if (!o.vcdPath.empty() && o.vcdPath == o.consolePath) {
    return refuse("--vcd and --console name the same file");
  }
  // Only the real-mode firmware carries the PC link on UART0. The built-in
  // firmware's mode is this build's; a chip image's is known once its link
  // has set itself up, at the scheduler's start.
  static const char kUart0NeedsRealMode[] =
      "--uart0: the firmware is in development mode: its PC link reads "
      "standard input and UART0 does not carry it; use the real-mode build "
      "(preset host-real) or image";
  if (!o.uart0Spec.empty() && COM_LINK_MODE != 1 && o.image.path.empty()) {
    return refuse(kUart0NeedsRealMode);
  }
  // Set by the callback during the run and read after it. The callback has no way to return from
  // this function, so it asks the run to stop and leaves the message and the exit status to the
  // end.
  bool uart0Refused = false;
  if (!o.uart0Spec.empty() && !o.image.path.empty()) {
    sim::onSchedulerStart([&uart0Refused] {
      int mode = 0;
      // An image whose _mode cannot be read is let through: only a mode that was read and differs
      // from 1 is refused.
      if (sim::firmwareView().read("_mode", 0, &mode, sizeof mode) &&
          mode != 1) {
        uart0Refused = true;
        sim::requestStop(kExitUsage);
      }
    });
  }

  // Scenarios too: one with a fault in it runs nothing.
  static std::vector<sim::Scenario> scenarios(o.scenarioPaths.size());
  // startScenario() keeps a pointer to the scenario it is given, so the vector is static and gets
  // its full size at once; its elements must not move afterwards.
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    std::string error;
    if (!sim::loadScenario(o.scenarioPaths[i], &scenarios[i], &error)) {
      return refuse(error);
    }
  }
  // A time-out of 0 counts as given; a negative one stands for no time-out. The same flag guards
  // starting, restarting and finishing the checks, so that these stay matched.
  const bool checked = !scenarios.empty() || !o.checks.expectTexts.empty() ||
                       !o.checks.failTexts.empty() ||
                       o.checks.timeoutSeconds >= 0;
  if (!o.junitPath.empty() && !checked) {
    return refuse("--junit needs --expect-text, --fail-text or --scenario");
  }
  // Several scenarios run in a process each with this same command line, so they would all open
  // the same waveform file or claim the same UART0 address.
  if (scenarios.size() > 1 && !(o.vcdPath.empty() && o.uart0Spec.empty())) {
    return refuse("--vcd and --uart0 take one --scenario at most");
  }
  // The same goes for these output files. --stats is not in the list because it prints to standard
  // error and has no file to overwrite.
  if (scenarios.size() > 1 &&
      !(o.observe.tracePath.empty() && o.observe.statsJsonPath.empty() &&
        o.observe.coveragePath.empty())) {
    return refuse("--trace, --stats-json and --coverage take one --scenario");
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
    // The callback runs long after this block has ended, so it takes a copy of the path. The
    // program itself is static and needs no capture.
    const std::string programPath = o.programPath;
    sim::onSchedulerStart([&programLoadFailed, programPath] {
      if (sim::loadProgram(sim::firmwareView(), program)) {
        sim::logf("program %s: %zu lines loaded into ptj_program",
                  programPath.c_str(), program.count);
      } else {
        sim::logf("program %s: the firmware has no ptj_program to load it",
                  programPath.c_str());
        programLoadFailed = true;
        sim::requestStop(kExitFailed);
      }
    });
  }

  int consoleFd = -1;
  if (!o.consolePath.empty()) {
    // Opened once, ahead of the fork for several scenarios. The children inherit the same open
    // file with its position, so their output follows on from one another; opening it in each
    // child would empty it each time.
    consoleFd = ::open(o.consolePath.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (consoleFd < 0) {
      return refuse("cannot create " + o.consolePath + ": " +
                    std::strerror(errno));
    }
    sim::setConsoleFd(consoleFd);
  }

  std::size_t scenarioIndex = 0;
  // From here a run with several scenarios is split. The parent stays inside the call until the
  // children are done and then gets a status of 0 or more, while a child gets -1, has
  // scenarioIndex set to its own scenario and goes on below as if that were the only one.
  if (scenarios.size() > 1) {
    const int apart = sim::runScenariosApart(scenarios.size(), &scenarioIndex);
    if (apart >= 0) return sim::writeReport(o.junitPath, kName, apart);
  }

  // Reached by a single run or by a child process, never by the parent of several scenarios, so
  // each scenario gets a board of its own.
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
      // A UART0 bridge may be attached by now, so from here on the ways out go through
      // detachBridges().
      sim::detachBridges();
      return refuse("cannot create " + o.vcdPath + ": " + error);
    }
  }
  o.observe.vcd = !o.vcdPath.empty();
  o.observe.imagePath = o.image.path;
  if (std::string error; !sim::observe::open(o.observe, &error)) {
    sim::detachBridges();
    return refuse(error);
  }
  sim::attachFirmwareStdout();
  const bool vcd = !o.vcdPath.empty();
  // The run's inputs: the link's input, the checks' time-out, the
  // scenario's steps. Attached at power-on, and again from their start
  // after each power cycle a debugger makes (`monitor reset`): the PC on
  // the line is not unplugged by a probe's reset, and the run goes on as
  // if the board had just been powered on with this command line.
  const auto attachInputs = [input, checked, &o, scenarioIndex](bool again) {
    // After a power cycle the inputs are restarted and not started again: startScenario(), for
    // one, would add a second case and a second set of observers.
    if (again) {
      sim::restartDevInput();
      if (checked) sim::restartChecks();
      if (!scenarios.empty()) sim::restartScenario();
      return;
    }
    sim::startDevInput(input);
    if (checked) sim::startChecks(o.checks);
    if (!scenarios.empty()) sim::startScenario(scenarios[scenarioIndex]);
  };
  // The waveforms and the observers start ahead of the inputs, so that what the inputs set off at
  // the very beginning is already being recorded. The power-cycle callback below keeps the same
  // order.
  o.run.afterPowerOn = [vcd, attachInputs] {
    if (vcd) sim::startVcd();
    sim::observe::start();
    attachInputs(false);
  };
  o.run.afterPowerCycle = [vcd, attachInputs] {
    if (vcd) sim::restartVcd();
    sim::observe::restart();
    attachInputs(true);
  };
  sim::RunResult result;
  // An image may turn out unusable before there is a result, hence the error path here;
  // runFirmware() hands its result back directly.
  if (!o.image.path.empty()) {
    std::string error;
    if (!sim::cm3::runImage(o.image, o.run, &result, &error)) {
      sim::detachBridges();
      return refuse(error);
    }
  } else {
    result = sim::runFirmware(o.run);
  }
  // Flushed before consoleError() is asked further down, so that a failure to write the last held
  // bytes is counted as well.
  sim::flushConsole();
  sim::detachBridges();
  // Trouble with an output file is noted here and does not return at once, so the remaining
  // outputs are still finished and the check report is still written.
  int status = kExitOk;
  if (const std::string e = sim::observe::finish(result.at); !e.empty()) {
    std::fprintf(stderr, "%s: %s\n", kName, e.c_str());
    status = kExitFailed;
  }
  // Stopped, interrupted or halted: the waveforms up to that point.
  if (vcd) {
    // The waveforms are finished first and the error is asked for afterwards, so a failure while
    // writing the end is reported too.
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
  // This has to stay ahead of the returns below: the JUnit report is written here even for a run
  // that halted, and in a child process this is what sends its cases to the parent.
  if (checked) {
    const int checkStatus = sim::finishCases(
        {result.at, result.end == sim::RunEnd::Halted,
         result.end == sim::RunEnd::Interrupted, result.haltedIn},
        o.junitPath, kName);
    // An earlier output failure wins over the checks: if the waveforms were lost and a check
    // failed too, the exit status is 1.
    if (status == kExitOk) status = checkStatus;
  }
  // The order of these last tests ranks the outcomes: a refused --uart0 comes first, then a halted
  // firmware, then a program that was not loaded, and last the status gathered above.
  if (uart0Refused) return refuse(kUart0NeedsRealMode);
  if (result.end == sim::RunEnd::Halted) {
    // result.at is in picoseconds: 1500000000000 prints as 1.500000 s.
    std::fprintf(stderr, "%s: firmware stopped in %s at %.6f s\n", kName,
                 result.haltedIn.c_str(),
                 static_cast<double>(result.at) / sim::kPicosPerSecond);
    return kExitHalted;
  }
  // The run's result does not carry the status given to requestStop(), so the callback's flag
  // decides here.
  if (programLoadFailed) {
    std::fprintf(stderr, "%s: %s not loaded\n", kName, o.programPath.c_str());
    return kExitFailed;
  }
  return status;
}
