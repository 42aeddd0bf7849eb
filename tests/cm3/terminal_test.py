"""The simulator typed into an interactive shell on a terminal, on both CPUs
(the built-in firmware and the chip image): a line typed during a paced run
reaches the PC link; an unpaced run ends at its stop time without waiting
for the terminal; a run started in the background (&) is never stopped by
the shell for reading the terminal."""
import os
import pty
import re
import select
import sys
import time

VELTOR = os.environ["VELTOR"]
IMAGE = os.environ["VELTOR_IMAGE"]
MODE = os.environ.get("VELTOR_LINK_MODE", "DEVELOPMENT")
CPUS = {"built-in": "", "image": " --image " + IMAGE}


class Shell:
    """bash -i on a pseudo-terminal, with job control, as a user has it."""

    def __init__(self):
        env = dict(os.environ, PS1="$ ", TERM="dumb", HISTFILE="/dev/null")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.seen = b""
        self.expect(rb"\$ ", 20)

    def send(self, text):
        os.write(self.fd, text.encode())

    def expect(self, pattern, seconds):
        """Reads until `pattern` appears in what came since the last match."""
        deadline = time.monotonic() + seconds
        while True:
            m = re.search(pattern, self.seen)
            if m:
                before = self.seen[:m.end()]
                self.seen = self.seen[m.end():]
                return before.decode(errors="replace")
            left = deadline - time.monotonic()
            assert left > 0, "waited for %r; got %r" % (pattern, self.seen[-600:])
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                assert chunk, "the shell ended; got %r" % self.seen[-600:]
                self.seen += chunk

    def close(self):
        try:
            self.send("exit\n")
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)


def typed_line_reaches_the_link(shell, extra):
    shell.send("%s%s --rt --stop-at 4 2>/dev/null; echo END=$?\n" % (VELTOR, extra))
    shell.expect(rb"Hardware setup completed\.", 30)
    shell.send(":010600000118\n")
    if MODE == "REAL":
        # The real-mode link reads UART0, not the terminal: the line is
        # there for the link's queue of standard input only in development
        # mode. The run still ends at its stop time.
        out = shell.expect(rb"END=(\d+)", 30)
    else:
        out = shell.expect(rb"starting trajectory", 30)
        out += shell.expect(rb"END=(\d+)", 30)
    assert "END=0" in out, out[-400:]


def unpaced_run_does_not_wait(shell, extra):
    began = time.monotonic()
    shell.send("%s%s --no-rt --stop-at 3 2>/dev/null; echo END=$?\n" % (VELTOR, extra))
    out = shell.expect(rb"END=(\d+)", 60)
    assert "END=0" in out, out[-400:]
    assert "Hardware setup completed." in out, out[-400:]
    assert time.monotonic() - began < 60


def background_run_is_not_stopped(shell, extra):
    shell.send("%s%s --rt --stop-at 1.5 >/dev/null 2>&1 &\n" % (VELTOR, extra))
    shell.expect(rb"\$ ", 10)
    shell.send("wait $!; echo BG=$?\n")
    out = shell.expect(rb"BG=(\d+)", 60)
    # A job stopped for reading the terminal would be reported "Stopped"
    # and `wait` would not return.
    assert "Stopped" not in out, out
    assert "BG=0" in out, out


def debugger_session_in_the_background(shell):
    # The README's session: the simulator waits for gdb in the background
    # of an interactive shell. It must not be stopped for reading the
    # terminal while it waits.
    shell.send("%s --image %s --no-rt --stop-at 2 --gdb 0 >/dev/null 2>&1 &\n"
               % (VELTOR, IMAGE))
    shell.expect(rb"\$ ", 10)
    time.sleep(0.5)
    shell.send("jobs\n")
    out = shell.expect(rb"\$ ", 10)
    assert "Running" in out and "Stopped" not in out, out
    shell.send("kill %1; wait; echo GONE\n")
    shell.expect(rb"GONE", 30)


def main():
    failed = 0
    cases = [typed_line_reaches_the_link, unpaced_run_does_not_wait,
             background_run_is_not_stopped]
    for cpu, extra in CPUS.items():
        for case in cases:
            shell = Shell()
            try:
                case(shell, extra)
                print("ok", cpu, case.__name__)
            except AssertionError as e:
                failed += 1
                print("FAILED", cpu, case.__name__, str(e)[:1500])
            finally:
                shell.close()
    shell = Shell()
    try:
        debugger_session_in_the_background(shell)
        print("ok image debugger_session_in_the_background")
    except AssertionError as e:
        failed += 1
        print("FAILED image debugger_session_in_the_background", str(e)[:1500])
    finally:
        shell.close()
    total = len(cases) * len(CPUS) + 1
    print("%d passed, %d failed" % (total - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
