"""The command-line style of every veltor program, for the Python tools:
"--opt value" and "--opt=value"; "-h"/"--help" and "--version" on standard
output with exit status 0; a refused command line reported as

    PROGRAM: reason
    Try 'PROGRAM --help'.

on standard error with exit status 2; a Python module the tool needs and
this Python lacks reported on one line, with the Debian package that brings
it, also with status 2.
"""
import argparse
import importlib
import sys

VERSION = "0.1.0"  # the version veltor and veltor-master print
EXIT_USAGE = 2


class ArgumentParser(argparse.ArgumentParser):
    """argparse with the programs' refusal text and a --version option."""

    def __init__(self, program, **kwargs):
        super().__init__(prog=program, **kwargs)
        self.add_argument("--version", action="version",
                          version=f"{program} {VERSION}",
                          help="show the version")

    def parse_args(self, args=None, namespace=None):
        # An unknown option is named before any missing word, as the other
        # programs do.
        words = sys.argv[1:] if args is None else list(args)
        for word in words:
            if word == "--":
                break
            name = word.split("=", 1)[0]
            if (name.startswith("-") and len(name) > 1 and
                    not name[1].isdigit() and
                    name not in self._option_string_actions):
                known = sorted(self._option_string_actions)
                self.error(f"unknown option '{name}'"
                           f"{did_you_mean(name, known)}")
        return super().parse_args(words, namespace)

    def error(self, message):
        sys.stderr.write(refusal_text(self.prog, _plain(message)))
        sys.exit(EXIT_USAGE)


def refusal_text(program, message):
    """"PROGRAM: MESSAGE" and the hint, as every veltor program says it."""
    return f"{program}: {message}\nTry '{program} --help'.\n"


def _plain(message):
    """argparse's wording in the words of the other veltor programs."""
    prefix = "unrecognized arguments: "
    if message.startswith(prefix):
        word = message[len(prefix):].split(" ")[0]
        kind = "unknown option" if word.startswith("-") else \
            "unexpected argument"
        return f"{kind} '{word}'"
    return message


def _edits(a, b):
    """Insertions, deletions, substitutions and swaps of neighbours."""
    d = [[i + j if i * j == 0 else 0 for j in range(len(b) + 1)]
         for i in range(len(a) + 1)]
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] != b[j - 1]))
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and \
                    a[i - 2] == b[j - 1]:
                d[i][j] = min(d[i][j], d[i - 2][j - 2] + 1)
    return d[len(a)][len(b)]


def did_you_mean(word, candidates):
    """"; did you mean 'X'?" for the nearest candidate within two edits
    (and fewer than the word has letters), or ""."""
    best, best_edits = None, 3
    for candidate in candidates:
        edits = _edits(word[:64], candidate)
        if edits < best_edits and edits < len(word):
            best, best_edits = candidate, edits
    return f"; did you mean '{best}'?" if best else ""


def missing_module_text(module, package):
    """One line: the module this Python lacks and the Debian package that
    brings it."""
    text = (f"the Python module '{module}' is missing from {sys.executable}: "
            f"install Debian's {package} (sudo apt-get install {package})")
    if sys.executable != "/usr/bin/python3":
        text += "; Debian's /usr/bin/python3 then has it"
    return text


def require(program, module, package):
    """Imports `module`, or ends the program with one line that names the
    Debian `package` (exit status 2)."""
    try:
        return importlib.import_module(module)
    except ImportError:
        sys.stderr.write(f"{program}: {missing_module_text(module, package)}"
                         "\n")
        sys.exit(EXIT_USAGE)
