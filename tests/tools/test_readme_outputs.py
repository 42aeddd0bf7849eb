"""What README.md and tools/README.md show a command printing is what it
prints: every terminal session the two files show (a block with "$ "
lines) is run here, its commands as written (the build under test standing
in for build/host or build/host-real), on a pseudo-terminal as a user's
terminal would show it, and the transcript is compared with the block.

Matched loosely: what varies between runs (a pseudo-terminal's number, a
TCP port) and, in a `watch`, the line numbers a wall-clock poll happens to
see. A line "..." stands for any number of lines; "   <- note" ends a line
with the reader's note. A session block this file does not know fails the
test, so that a new one is checked too; the few that cannot run here (a
board, a probe) say why.
"""
import fcntl
import os
import re
import select
import signal
import socket
import subprocess
import termios
import time
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VELTOR_BUILD", SOURCE / "build/host"))
VELTOR = os.environ.get("VELTOR", str(BUILD / "sim/veltor"))
MASTER = str(BUILD / "tools/veltor-master")
REAL = os.environ.get("VELTOR_LINK_MODE", "DEVELOPMENT") == "REAL"
# run.sh builds and runs the source tree's own build/host(-real): its
# blocks run only from those trees.
RUN_SCRIPT_TREE = os.environ.get("VELTOR_RUN_SCRIPT_TREE") == "1"
IMAGE = Path(os.environ.get("VELTOR_IMAGE",
                            SOURCE / "build/lpc1768/veltor.elf"))


# ---- Reading the blocks ------------------------------------------------------

def session_blocks():
    """(file, line number, lines) of each plain block with a "$ " line."""
    for name in ("README.md", "tools/README.md"):
        block = None
        for number, line in enumerate(
                (SOURCE / name).read_text().splitlines(), 1):
            if block is None:
                if line.startswith("```"):
                    block = (line[3:].strip(), number, [])
            elif line.startswith("```"):
                language, start, lines = block
                if not language and any(l.startswith("$ ") for l in lines):
                    yield name, start, lines
                block = None
            else:
                block[2].append(line)


def line_pattern(shown):
    """A shown line as a regular expression for the real one."""
    shown = re.sub(r"\s{2,}<- .*$", "", shown).rstrip()
    pattern = re.escape(shown)
    pattern = pattern.replace(re.escape("/dev/pts/5"), r"/dev/pts/\d+")
    pattern = pattern.replace("5020", r"\d+")
    return pattern


def differences(shown, real):
    """None when the real lines match the shown ones, else a message."""
    def match(i, j):
        if i == len(shown):
            return j == len(real)
        if shown[i].strip() == "...":
            return any(match(i + 1, k) for k in range(j, len(real) + 1))
        return (j < len(real) and
                re.fullmatch(line_pattern(shown[i]), real[j]) is not None and
                match(i + 1, j + 1))
    if match(0, 0):
        return None
    return ("shown:\n  " + "\n  ".join(shown) + "\nreal:\n  " +
            "\n  ".join(real))


# ---- Running commands on a pseudo-terminal ------------------------------------

class Terminal:
    """A program on a pseudo-terminal: standard input, output and error, as
    a user's terminal shows them (echo on, CR LF turned into LF)."""

    def __init__(self, args, cwd):
        self.master, slave = os.openpty()

        def own_terminal():
            # A session of its own with the terminal as its controlling
            # terminal, in the foreground, as a shell starts a command.
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(args, stdin=slave, stdout=slave,
                                     stderr=slave, cwd=cwd,
                                     preexec_fn=own_terminal)
        os.close(slave)
        self.text = ""

    def _read(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError:  # the program ended and closed the terminal
            data = b""
        if not data:
            raise EOFError
        self.text += data.decode("utf-8", "replace")
        return True

    def wait_for(self, pattern, timeout=120):
        """Reads until `pattern` (a regular expression) shows; its match."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, "\n".join(self.lines()), re.M)
            if m:
                return m
            if time.monotonic() > deadline:
                pytest.fail(f"no {pattern!r} in:\n{self.text}")
            try:
                self._read(1.0)
            except EOFError:
                pytest.fail(f"ended before {pattern!r}:\n{self.text}")

    def type(self, text):
        os.write(self.master, text.encode())

    def finish(self, timeout=120):
        """Reads to the program's end; its status."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self._read(1.0)
        except EOFError:
            pass
        self.proc.wait(timeout=60)
        os.close(self.master)
        return self.proc.returncode

    def interrupt(self):
        """Ctrl-C, as a terminal sends it to the program's group."""
        os.killpg(self.proc.pid, signal.SIGINT)
        return self.finish()

    def lines(self):
        """The lines as the terminal shows them: a carriage return goes
        back to the line's start, and what follows writes over it."""
        shown = []
        for raw in self.text.split("\n"):
            line = []
            column = 0
            for ch in raw:
                if ch == "\r":
                    column = 0
                    continue
                if column < len(line):
                    line[column] = ch
                else:
                    line.append(ch)
                column += 1
            shown.append("".join(line))
        if shown and shown[-1] == "":
            shown.pop()
        return shown


def run(args, cwd=SOURCE):
    t = Terminal(args, cwd)
    t.finish()
    return t


def local(command):
    """A README command line as words, for the build under test."""
    words = command.split()
    names = {"build/host/sim/veltor": VELTOR,
             "build/host-real/sim/veltor": VELTOR,
             "veltor": VELTOR,
             "build/host-real/tools/veltor-master": MASTER,
             "veltor-master": MASTER}
    image = {"build/lpc1768/veltor.elf": str(IMAGE)}
    return [names.get(words[0], words[0])] + [image.get(w, w)
                                              for w in words[1:]]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---- The blocks -----------------------------------------------------------------

def needs(real=None, run_script=False, image=False):
    if real is not None and real != REAL:
        pytest.skip("runs in the " + ("real-mode" if real else
                                      "development-mode") + " build's tests")
    if run_script and not RUN_SCRIPT_TREE:
        pytest.skip("run.sh runs the source tree's own build: checked from "
                    "that tree")
    if image and not IMAGE.exists():
        pytest.skip(f"{IMAGE} not built (cmake --build --preset lpc1768)")


def first_run_of_run_sh(shown, tmp_path):
    needs(real=False)
    # run.sh runs the simulator paced to the wall clock until Ctrl-C; here
    # the same for two and a half seconds.
    t = run([VELTOR, "--stop-at", "2.5"])
    return ["$ scripts/run.sh"] + t.lines()


def typed_session(shown, tmp_path):
    needs(real=False)
    t = Terminal([VELTOR, "--stop-at", "2"], SOURCE)
    t.wait_for(r"^Hardware setup completed\.$")
    # Typed once the LED's first toggle is shown, as the block shows it: the
    # terminal's echo of what is typed and the simulator's own lines keep
    # their order only when one comes after the other.
    t.wait_for(r"^\[sim +[0-9.]+\] LED2 \(P0\.22\) on$")
    t.type(":010600000118\r")
    t.wait_for(r"^CurrLine 4$")
    t.type(":010300030001B8\r")
    t.finish()
    return ["$ scripts/run.sh"] + t.lines()


def bad_program(shown, tmp_path):
    needs(real=False)
    bad = tmp_path / "bad.csv"
    bad.write_text("# six good lines, then one that is not x,y,z\n" +
                   "0,0,0\n" * 5 + "1,2\n")
    t = run([VELTOR, "--program", str(bad)])
    assert t.proc.returncode == 2
    return [f"$ {shown[0][2:]}"] + [
        line.replace(str(bad), "bad.csv") for line in t.lines()]


def as_written(shown, tmp_path):
    """A block of one command that ends by itself, run as written."""
    commands = [line for line in shown if line.startswith("$ ")]
    assert len(commands) == 1
    t = run(local(commands[0][2:]))
    return [commands[0]] + t.lines()


def dev_as_written(shown, tmp_path):
    needs(real=False)
    return as_written(shown, tmp_path)


def image_as_written(shown, tmp_path):
    needs(real=False, image=True)
    return as_written(shown, tmp_path)


def master_session(shown, tmp_path):
    """The simulator with UART0 on a pseudo-terminal (or a TCP port), then
    each veltor-master command of the block against it; a `watch` without
    --count is stopped with Ctrl-C after the lines the block shows."""
    needs(real=True)
    commands = [line[2:] for line in shown if line.startswith("$ ")]
    transcript = []
    # The build's own command is not run again: this is the build.
    cmake = commands.pop(0) if commands[0].startswith("cmake ") else None
    sim_command = commands.pop(0) if "--uart0" in commands[0] else None
    port = free_port()
    sim_words = local(sim_command or "veltor --uart0 pty")
    sim_words = [w.replace("5020", str(port)) for w in sim_words]
    if "--console" in sim_words:
        i = sim_words.index("--console")
        sim_words[i + 1] = str(tmp_path / sim_words[i + 1])
    else:
        sim_words += ["--console", str(tmp_path / "console.txt")]
    sim = Terminal(sim_words, tmp_path)
    try:
        m = sim.wait_for(r"^uart0: (?:pty (/dev/pts/\d+)|tcp \S+)$")
        device = m.group(1)
        if cmake:
            transcript.append(f"$ {cmake}")
        if sim_command:
            # The simulator's terminal as it stands when UART0 is ready.
            lines = sim.lines()
            ready = next(i for i, line in enumerate(lines)
                         if line.startswith("uart0: "))
            transcript += [f"$ {sim_command}"] + lines[:ready + 1]
        for command in commands:
            words = local(command)
            words = [device if w == "/dev/pts/5" else
                     w.replace("5020", str(port)) for w in words]
            transcript.append(f"$ {command}")
            t = Terminal(words, SOURCE)
            if words[-1] == "watch":
                # As many lines as the block shows, then Ctrl-C.
                at = shown.index(f"$ {command}")
                want = 0
                while (at + 1 + want < len(shown) and
                       shown[at + 1 + want].startswith("line=")):
                    want += 1
                t.wait_for(r"\A" + r"line=\d+.*\n" * want)
                t.interrupt()
                transcript += t.lines()[:want] + ["^C"]
            else:
                t.finish()
                transcript += t.lines()
    finally:
        sim.interrupt()
    return transcript


def watch_pattern_loosely(lines):
    """A wall-clock poll sees whichever line the controller is at: the line
    numbers of a watch, and of a read of the line register once the
    trajectory was started, as "5020" (any number)."""
    out = []
    started = False
    for n, line in enumerate(lines):
        if line.startswith("$ ") and line.endswith(" start"):
            started = True
        if line.startswith("line="):
            line = re.sub(r"^line=\d+ ", "line=5020 ", line)
        elif (started and n > 0 and lines[n - 1].endswith(" read line") and
              line.isdigit()):
            line = "5020"
        out.append(line)
    return out


def typed_read_loosely(lines):
    """The line register read by hand holds whichever line the paced run
    reached when the request was typed: the reply's value and the line
    numbers after it as "5020" (any number)."""
    out = []
    typed = False
    for line in lines:
        if line.startswith(":010300030001B8"):
            typed = True
        elif typed:
            line = re.sub(r"^:010301[0-9A-F]{4}", ":0103015020", line)
            line = re.sub(r"^CurrLine \d+$", "CurrLine 5020", line)
        out.append(line)
    return out


def run_sh_real(shown, tmp_path):
    needs(real=True, run_script=True)
    t = Terminal([str(SOURCE / "scripts/run.sh"), "--real", "--stop-at",
                  "600"], SOURCE)
    t.wait_for(r"^run\.sh: Ctrl-C stops the simulator$")
    t.interrupt()
    lines = t.lines()
    end = lines.index("run.sh: Ctrl-C stops the simulator")
    return ["$ scripts/run.sh --real"] + lines[:end + 1]


def not_here(reason):
    def check(shown, tmp_path):
        pytest.skip(reason)
    return check


# The first line of each session block, and how it is run.
BLOCKS = {
    "$ scripts/run.sh": None,  # two blocks: told apart below
    "$ build/host/sim/veltor --program bad.csv": bad_program,
    "$ build/host/sim/veltor --no-rt --stop-at 12 --program "
    "examples/square.csv --input examples/start.txt": dev_as_written,
    "$ gdb-multiarch build/lpc1768/veltor.elf":
        not_here("needs a board and OpenOCD"),
    "$ cmake --preset host-real && cmake --build --preset host-real":
        master_session,
    "$ build/host-real/tools/veltor-master --port /dev/pts/5 read line":
        master_session,
    "$ scripts/run.sh --real": run_sh_real,
    "$ build/host/sim/veltor --image build/lpc1768/veltor.elf --no-rt "
    "--stop-at 3": image_as_written,
    "$ build/host/sim/veltor --image build/lpc1768/veltor.elf --no-rt "
    "--stop-at 3 --gdb 3333 &":
        not_here("the debugger session is run by the gdb tests "
                 "(tests/gdb)"),
    "$ veltor --uart0 pty": master_session,
    "$ veltor-master --port /dev/pts/5 read line": master_session,
    "$ veltor --uart0 tcp:5020": master_session,
}


def checker(lines):
    if lines[0] == "$ scripts/run.sh":
        return typed_session if any("<- typed" in line for line in lines) \
            else first_run_of_run_sh
    return BLOCKS.get(lines[0])


BLOCK_LIST = list(session_blocks())


def test_every_session_block_is_checked():
    unknown = [f"{name}:{number}: {lines[0]}"
               for name, number, lines in BLOCK_LIST if not checker(lines)]
    assert unknown == [], "session blocks no test runs"


@pytest.mark.parametrize(
    "name,number,lines", BLOCK_LIST,
    ids=[f"{name}:{number}" for name, number, _ in BLOCK_LIST])
def test_block_shows_what_the_commands_print(name, number, lines, tmp_path):
    check = checker(lines)
    if check is None:
        pytest.fail(f"{name}:{number}: no test runs this block")
    real = check(lines, tmp_path)
    shown = list(lines)
    if check is master_session:
        shown = watch_pattern_loosely(shown)
        real = watch_pattern_loosely(real)
    if check is typed_session:
        shown = typed_read_loosely(shown)
        real = typed_read_loosely(real)
    problem = differences(shown, real)
    assert problem is None, f"{name}:{number}\n{problem}"
