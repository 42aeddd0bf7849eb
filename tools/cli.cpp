#include "cli.h"

#include <poll.h>

#include <cstdint>

#include "link.h"
#include "master_lib.h"

namespace master {
namespace {

constexpr const char* kName = "veltor-master";

const char kUsage[] =
    R"(Usage: veltor-master (--port DEVICE | --tcp [HOST:]PORT) [--timeout MS] COMMAND

Modbus ASCII master for the PC link of the veltor trajectory controller.

Commands:
  read x|y|z|line|N    read one register and print its value
                       (x = 0, y = 1, z = 2, line = 3, or a number 0-255)
  start [--value V]    write the start register (register 0) with V
                       (0-255, default 1); any value starts the stored
                       trajectory program; prints "ok" when acknowledged
  watch [--interval MS] [--count N]
                       poll the line, X, Y and Z registers every MS ms
                       (default 200) and print "line=L x=X y=Y z=Z" whenever
                       a value changes; stop after N polls (default: run
                       until interrupted)

Options:
  --port DEVICE        serial device or pseudo-terminal, set to raw 8N1,
                       9600 baud, no flow control
  --tcp [HOST:]PORT    TCP connection; HOST defaults to 127.0.0.1
  --timeout MS         wait at most MS ms for each reply (default 1000)
  -h, --help           show this text
Exactly one of --port and --tcp is required.

Values: a register travels as one byte, so every value printed is the low
8 bits of the controller's value, as an unsigned decimal from 0 to 255.
Positions are whole numbers (truncated toward zero); a position of 300
reads 44, -2 reads 254, and a register the controller does not have reads
255.

Exit status: 0 done; 1 line error (cannot open, closed, failed); 2 bad
command line; 3 no reply within the timeout; 4 malformed or mismatched
reply (LRC, length, address, function code, register).

Example against the simulator, UART0 on a pseudo-terminal (the simulator
prints the path on its standard error) and the PC link in real mode:
  $ veltor --uart0 pty
  uart0: /dev/pts/5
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options->help = true;
      continue;
    }
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      options->positional.push_back(arg);
      continue;
    }
    std::string value;
    bool has_value = false;
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const bool known = arg == "--port" || arg == "--tcp" ||
                       arg == "--timeout" || arg == "--interval" ||
                       arg == "--count" || arg == "--value";
    if (!known) {
      UsageError(err, "unknown option " + arg);
      return false;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        UsageError(err, "option " + arg + " needs a value");
        return false;
      }
      value = args[++i];
    }
    bool ok = true;
    if (arg == "--port") {
      ok = !value.empty();
      options->port = value;
    } else if (arg == "--tcp") {
      std::string host;
      std::string port;
      ok = SplitHostPort(value, &host, &port);
      options->tcp = value;
    } else if (arg == "--timeout") {
      ok = ParseNumber(value, 1, 3600000, &options->timeout_ms);
    } else if (arg == "--interval") {
      ok = ParseNumber(value, 0, 3600000, &options->interval_ms);
      options->has_interval = true;
    } else if (arg == "--count") {
      ok = ParseNumber(value, 1, 999999999, &options->count);
      options->has_count = true;
    } else {
      ok = ParseNumber(value, 0, 255, &options->value);
      options->has_value = true;
    }
    if (!ok) {
      UsageError(err, "bad value \"" + value + "\" for " + arg);
      return false;
    }
  }
  return true;
}

// Sends one request and returns the reply frame in `frame`, or reports why
// there is none and returns the exit status.
int Transact(Link* link, const std::string& request, long timeout_ms,
             std::string* frame, std::ostream& err) {
  std::string error;
  switch (
      link->Exchange(request, static_cast<int>(timeout_ms), frame, &error)) {
    case Link::Result::kOk:
      return kExitOk;
    case Link::Result::kTimeout:
      err << kName << ": no reply from the controller: " << error
          << " (request \"" << Printable(request) << "\")\n";
      return kExitTimeout;
    case Link::Result::kOverflow:
      err << kName << ": bad reply: " << error << "\n";
      return kExitBadReply;
    case Link::Result::kIoError:
      break;
  }
  err << kName << ": " << error << "\n";
  return kExitLineError;
}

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

int Watch(Link* link, const Options& options, std::ostream& out,
          std::ostream& err) {
  const std::uint8_t regs[4] = {kRegLine, kRegX, kRegY, kRegZ};
  std::uint8_t last[4] = {0, 0, 0, 0};
  bool first = true;
  for (long poll_number = 0; options.count == 0 || poll_number < options.count;
       ++poll_number) {
    if (poll_number > 0 && options.interval_ms > 0) {
      poll(nullptr, 0, static_cast<int>(options.interval_ms));
    }
    std::uint8_t now[4];
    for (int i = 0; i < 4; ++i) {
      const int status =
          ReadRegister(link, regs[i], options.timeout_ms, &now[i], err);
      if (status != kExitOk) return status;
    }
    bool changed = first;
    for (int i = 0; i < 4; ++i) changed = changed || now[i] != last[i];
    if (changed) {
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

int RunMaster(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  Options options;
  if (!ParseArgs(args, &options, err)) return kExitUsage;
  if (options.help) {
    out << kUsage;
    return kExitOk;
  }
  const std::vector<std::string>& pos = options.positional;
  if (pos.empty()) return UsageError(err, "no command given");
  const std::string& command = pos[0];
  std::uint8_t reg = 0;
  if (command == "read") {
    if (pos.size() != 2) {
      return UsageError(err, "read takes one register: x, y, z, line or 0-255");
    }
    if (!ParseReadRegister(pos[1], &reg)) {
      return UsageError(
          err, "unknown register \"" + pos[1] + "\" (x, y, z, line or 0-255)");
    }
  } else if (command == "start" || command == "watch") {
    if (pos.size() != 1) {
      return UsageError(err, command + " takes no argument \"" + pos[1] + "\"");
    }
  } else {
    return UsageError(err, "unknown command \"" + command + "\"");
  }
  if ((options.has_interval || options.has_count) && command != "watch") {
    return UsageError(err, "--interval and --count belong to watch");
  }
  if (options.has_value && command != "start") {
    return UsageError(err, "--value belongs to start");
  }
  if (options.port.empty() == options.tcp.empty()) {
    return UsageError(err, "exactly one of --port and --tcp is required");
  }

  Link link;
  std::string error;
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
  return Watch(&link, options, out, err);
}

}  // namespace master
