/*
 * Turns one command line into register reads and writes over a Link, and the outcome into printed
 * results and an exit status. RunMaster has ParseArgs fill an Options, checks that command,
 * arguments and options fit together, and only then opens the link, so a bad command line never
 * touches the line. Start and ReadRegister build a request, pass it through Transact to
 * Link::Exchange and check the frame that comes back; Watch repeats ReadRegister over four
 * registers. A failure is written to `err` where it is found and its status is handed up
 * unchanged, so callers return it without printing again.
 */
#include "cli.h"

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <cstdio>

#include "cmdline.h"
#include "link.h"
#include "master_lib.h"

namespace master {
namespace {

constexpr const char* kName = "veltor-master";

// The defaults quoted in this text (1000, 200, 1) repeat the initialisers of Options, and the
// 0-255 range of --value repeats the check in ParseArgs, so text and code have to change together.
const char kUsage[] =
    R"(usage: veltor-master (--port DEVICE | --tcp [HOST:]PORT) [--timeout MS] COMMAND

Modbus ASCII master for the PC link of the veltor trajectory controller.

Commands:
  read x|y|z|line|N    read one register and print its value
                       (x = 0, y = 1, z = 2, line = 3, or a number 0-255)
  start [--value V]    write the start register (register 0) with V
                       (0-255, default 1); any value starts the stored
                       trajectory program; prints "ok" when acknowledged
  watch [--interval MS] [--count N] [--csv]
                       poll the line, X, Y and Z registers every MS ms
                       (default 200) and print "line=L x=X y=Y z=Z" whenever
                       a value changes; stop after N polls (default: run
                       until interrupted). With --csv: a header
                       "t,line,x,y,z" and one line per poll, time in
                       seconds from the first poll's start to this
                       poll's (monotonic clock; the first is 0.000)

Options:
  --port DEVICE        serial device or pseudo-terminal, set to raw 8N1,
                       9600 baud, no flow control
  --tcp [HOST:]PORT    TCP connection; HOST defaults to 127.0.0.1
  --timeout MS         wait at most MS ms for each reply (default 1000)
  --opt=value          every option may also be given this way
  -h, --help           show this text on standard output
  --version            show the version
Exactly one of --port and --tcp is required.

Values: a register travels as one byte, so every value printed is the low
8 bits of the controller's value, as an unsigned decimal from 0 to 255.
Positions are whole numbers (truncated toward zero); a position of 300
reads 44, -2 reads 254, and a register the controller does not have reads
255.

Pairing: before its first request the line must be quiet for 40 ms (at
most a quarter of the timeout) and anything pending is dropped, so a late
reply to an earlier run's request is not taken for this one's. Every wait
ends by the timeout, whatever the line carries.

Exit status:
  0  done: the reply answers this request
  1  line error (cannot open, closed, failed)
  2  bad command line
  3  no reply within the timeout, or the line never fell quiet
  4  malformed or mismatched reply (LRC, length, address, function code,
     register)

Example against the simulator, UART0 on a pseudo-terminal (the simulator
prints the path on its standard error) and the PC link in real mode:
  $ veltor --uart0 pty
  uart0: pty /dev/pts/5
  $ veltor-master --port /dev/pts/5 start
  ok
  $ veltor-master --port /dev/pts/5 watch
  line=0 x=0 y=0 z=0
  line=1 x=0 y=0 z=0
  line=3 x=0 y=0 z=0
  ...
The same over TCP:
  $ veltor --uart0 tcp:5020
  $ veltor-master --tcp 127.0.0.1:5020 read line
  13
)";

// An empty port or tcp means that the option was not given. The has_ flags record that an option
// was typed, which its value cannot tell: --value 1 equals the default.
struct Options {
  std::string port;
  std::string tcp;
  long timeout_ms = 1000;
  long interval_ms = 200;
  long count = 0;  // 0: poll until interrupted
  long value = 1;
  bool has_interval = false;
  bool has_count = false;
  bool has_value = false;
  bool help = false;
  bool version = false;
  bool csv = false;
  std::vector<std::string> positional;
};

int UsageError(std::ostream& err, const std::string& message) {
  err << kName << ": " << message << "\n"
      << "Try '" << kName << " --help'.\n";
  return kExitUsage;
}

// Fills `options` from `args`; on a bad command line writes the reason to
// `err` and returns false.
bool ParseArgs(const std::vector<std::string>& args, Options* options,
               std::ostream& err) {
  // The appliers write through the options pointer while parse runs, so values accepted before a
  // refusal stay in *options. A repeated option overwrites its earlier value.
  const std::vector<cmdline::Option> table = {
      {"--port", true, cmdline::textInto("--port", &options->port)},
      {"--tcp", true,
       [options](const std::string& value, std::string* error) {
         std::string host;
         std::string port;
         // Split here just to check the form: the pieces are dropped and the whole text is kept
         // for OpenTcp, which splits it again. A malformed address thus ends with status 2 before
         // a connection is tried, not with status 1.
         if (!SplitHostPort(value, &host, &port)) {
           *error = "--tcp wants [HOST:]PORT with PORT from 1 to 65535, not '" +
                    value + "'";
           return false;
         }
         options->tcp = value;
         return true;
       }},
      {"--timeout", true,
       cmdline::signedInto("--timeout", 1, 3600000, &options->timeout_ms)},
      {"--interval", true,
       [options](const std::string& value, std::string* error) {
         options->has_interval = true;
         // 0 is accepted and makes Watch poll without a pause. The upper limit fits an int, which
         // the cast in front of poll relies on.
         return cmdline::signedInto("--interval", 0, 3600000,
                                    &options->interval_ms)(value, error);
       }},
      {"--count", true,
       [options](const std::string& value, std::string* error) {
         options->has_count = true;
         // The minimum is 1 because a count of 0 is how Options says to poll without end.
         return cmdline::signedInto("--count", 1, 999999999, &options->count)(
             value, error);
       }},
      {"--value", true,
       [options](const std::string& value, std::string* error) {
         options->has_value = true;
         return cmdline::signedInto("--value", 0, 255, &options->value)(value,
                                                                        error);
       }},
      {"--csv", false,
       [options](const std::string&, std::string*) {
         options->csv = true;
         return true;
       }},
  };
  std::string error;
  switch (cmdline::parse(args, table, &options->positional, &error)) {
    case cmdline::Outcome::kRun:
      return true;
    case cmdline::Outcome::kHelp:
      // True is returned although the rest of the command line is unchecked, so RunMaster has to
      // test help and version before it looks for a command.
      options->help = true;
      return true;
    case cmdline::Outcome::kVersion:
      options->version = true;
      return true;
    case cmdline::Outcome::kError:
      break;
  }
  err << cmdline::refusalText(kName, error);
  return false;
}

// Sends one request and returns the reply frame in `frame`, or reports why
// there is none and returns the exit status.
int Transact(Link* link, const std::string& request, long timeout_ms,
             std::string* frame, std::ostream& err) {
  std::string error;
  // The cast loses nothing, as ParseArgs limits the timeout to 3600000. An I/O error leaves the
  // switch and is reported below with the link's own message.
  switch (
      link->Exchange(request, static_cast<int>(timeout_ms), frame, &error)) {
    case Link::Result::kOk:
      return kExitOk;
    case Link::Result::kTimeout:
      err << kName << ": no reply from the controller: " << error
          << " (request \"" << Printable(request) << "\")\n";
      return kExitTimeout;
    // An overlong reply shares status 4 with replies that fail their checks, since something did
    // answer; silence is status 3.
    case Link::Result::kOverflow:
      err << kName << ": bad reply: " << error << "\n";
      return kExitBadReply;
    case Link::Result::kIoError:
      break;
  }
  err << kName << ": " << error << "\n";
  return kExitLineError;
}

// Writes *value only when it returns kExitOk. Success from Transact means that a complete frame
// arrived, not that it answers this request, so CheckReadReply still has to accept it.
int ReadRegister(Link* link, std::uint8_t reg, long timeout_ms,
                 std::uint8_t* value, std::ostream& err) {
  std::string frame;
  const int status =
      Transact(link, BuildReadRequest(reg), timeout_ms, &frame, err);
  if (status != kExitOk) return status;
  const ReplyCheck check = CheckReadReply(frame);
  if (check.error != ReplyError::kNone) {
    err << kName << ": bad reply to a read of register " << unsigned{reg}
        << ": " << check.message << "\n";
    return kExitBadReply;
  }
  *value = check.value;
  return kExitOk;
}

// Prints "ok" only after CheckWriteReply has accepted the reply for the start register. The cast
// to a byte keeps the number, as --value is limited to 0-255.
int Start(Link* link, const Options& options, std::ostream& out,
          std::ostream& err) {
  std::string frame;
  const auto value = static_cast<std::uint8_t>(options.value);
  const int status = Transact(link, BuildWriteRequest(kRegStart, value),
                              options.timeout_ms, &frame, err);
  if (status != kExitOk) return status;
  const ReplyCheck check = CheckWriteReply(frame, kRegStart);
  if (check.error != ReplyError::kNone) {
    err << kName
        << ": bad reply to the write of the start register: " << check.message
        << "\n";
    return kExitBadReply;
  }
  out << "ok\n";
  return kExitOk;
}

// Ends when the count is reached or at the first failed read, without a retry. A sample comes from
// four separate exchanges, so the controller can move on between the first register and the last.
int Watch(Link* link, const Options& options, std::ostream& out,
          std::ostream& err) {
  // This order fixes the meaning of now[] and last[]: index 0 is the line, then x, y, z. Both
  // output formats and the CSV header depend on it.
  const std::uint8_t regs[4] = {kRegLine, kRegX, kRegY, kRegZ};
  std::uint8_t last[4] = {0, 0, 0, 0};
  // Forces the first sample out: line=0 x=0 y=0 z=0 equals the zeros in last[] and would otherwise
  // print nothing.
  bool first = true;
  timespec start{};
  // std::endl flushes, here and after each sample, so a reader on a pipe gets the lines while the
  // watch is still running.
  if (options.csv) out << "t,line,x,y,z" << std::endl;
  for (long poll_number = 0; options.count == 0 || poll_number < options.count;
       ++poll_number) {
    if (poll_number > 0 && options.interval_ms > 0) {
      // Without descriptors poll is a plain sleep. It begins once the previous sample is complete,
      // so the time taken by the four exchanges comes on top of the interval.
      poll(nullptr, 0, static_cast<int>(options.interval_ms));
    }
    // A sample is stamped with the start of its poll, the first one 0.
    timespec pollStart{};
    clock_gettime(CLOCK_MONOTONIC, &pollStart);
    if (poll_number == 0) start = pollStart;
    std::uint8_t now[4];
    for (int i = 0; i < 4; ++i) {
      const int status =
          ReadRegister(link, regs[i], options.timeout_ms, &now[i], err);
      // now[] starts uninitialised, so leaving here also keeps a half-filled sample from being
      // compared or printed.
      if (status != kExitOk) return status;
    }
    bool changed = first;
    for (int i = 0; i < 4; ++i) changed = changed || now[i] != last[i];
    if (options.csv) {
      // Every sample, stamped with the seconds from the first poll's start
      // to its own.
      const double seconds =
          static_cast<double>(pollStart.tv_sec - start.tv_sec) +
          static_cast<double>(pollStart.tv_nsec - start.tv_nsec) / 1e9;
      // The nanosecond difference may be negative and the sum still holds: from 10.9 s to 12.1 s
      // it is 2 - 0.8, printed as 1.200.
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%.3f", seconds);
      out << stamp << "," << unsigned{now[0]} << "," << unsigned{now[1]} << ","
          << unsigned{now[2]} << "," << unsigned{now[3]} << std::endl;
    } else if (changed) {
      out << "line=" << unsigned{now[0]} << " x=" << unsigned{now[1]}
          << " y=" << unsigned{now[2]} << " z=" << unsigned{now[3]}
          << std::endl;
    }
    for (int i = 0; i < 4; ++i) last[i] = now[i];
    first = false;
  }
  return kExitOk;
}

}  // namespace

const char* UsageText() { return kUsage; }

// The order of the checks decides which message a line with several mistakes gets: the command
// first, then its arguments, then options of another command, then the choice between --port and
// --tcp.
int RunMaster(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  Options options;
  if (!ParseArgs(args, &options, err)) return kExitUsage;
  if (options.help) {
    out << kUsage;
    return kExitOk;
  }
  if (options.version) {
    out << cmdline::versionText(kName);
    return kExitOk;
  }
  const std::vector<std::string>& pos = options.positional;
  if (pos.empty()) return UsageError(err, "no command given");
  const std::string& command = pos[0];
  std::uint8_t reg = 0;
  if (command == "read") {
    // pos[0] is the command itself, so two words mean exactly one register.
    if (pos.size() != 2) {
      return UsageError(err, "read takes one register: x, y, z, line or 0-255");
    }
    if (!ParseReadRegister(pos[1], &reg)) {
      return UsageError(
          err, "unknown register '" + pos[1] + "' (x, y, z, line or 0-255)" +
                   cmdline::didYouMean(pos[1], {"x", "y", "z", "line"}));
    }
  } else if (command == "start" || command == "watch") {
    // pos is not empty here, so a size other than 1 means that pos[1] exists for the message.
    if (pos.size() != 1) {
      return UsageError(err, command + " takes no argument '" + pos[1] + "'");
    }
  } else {
    return UsageError(
        err, "unknown command '" + command + "'" +
                 cmdline::didYouMean(command, {"read", "start", "watch"}));
  }
  // Asks whether the options were typed, not what they hold: read with --interval 200 is refused
  // although 200 is the default.
  if ((options.has_interval || options.has_count || options.csv) &&
      command != "watch") {
    return UsageError(err, "--interval, --count and --csv belong to watch");
  }
  if (options.has_value && command != "start") {
    return UsageError(err, "--value belongs to start");
  }
  // Covers both mistakes at once: the two sides are both true when neither option was given and
  // both false when both were.
  if (options.port.empty() == options.tcp.empty()) {
    return UsageError(err, "exactly one of --port and --tcp is required");
  }

  Link link;
  std::string error;
  // The check above guarantees that an empty port means tcp is set.
  const bool opened =
      options.port.empty()
          ? link.OpenTcp(options.tcp, static_cast<int>(options.timeout_ms),
                         &error)
          : link.OpenSerial(options.port, &error);
  if (!opened) {
    err << kName << ": " << error << "\n";
    return kExitLineError;
  }

  if (command == "read") {
    std::uint8_t value = 0;
    const int status =
        ReadRegister(&link, reg, options.timeout_ms, &value, err);
    if (status == kExitOk) out << unsigned{value} << "\n";
    return status;
  }
  if (command == "start") return Start(&link, options, out, err);
  // Other commands were refused above, so what is left is watch.
  return Watch(&link, options, out, err);
}

}  // namespace master
