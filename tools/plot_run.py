#!/usr/bin/env python3
"""Draws a run of the firmware as a PNG: the setpoints X, Y and Z handed to
the PIC link against time, the trajectory's current line, the status LED,
and the path in the X-Y plane.

usage: plot_run.py RUN OUT.png [--title TEXT]

RUN is either a waveform dump of the simulator (veltor --vcd RUN.vcd) or
the CSV that `veltor-master watch --csv` writes (columns t,line,x,y,z: the
time in seconds, the line register and the positions; no LED there). The
file is read a line at a time; only the changes of the drawn signals are
kept.

exit status: 0 drawn, 1 the file holds nothing to draw, 2 bad usage, a
file that cannot be read, or matplotlib missing.

Needs matplotlib (Debian: python3-matplotlib).
"""
import csv
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "python"))
from veltor import cli  # noqa: E402

PROGRAM = "plot_run.py"

SIGNALS = {
    "setpoint_x": "x", "setpoint_y": "y", "setpoint_z": "z",
    "current_line": "line", "P0_22": "led",
}
MAX_LINE = 4096  # longer lines are not from either writer


class RunError(Exception):
    pass


def bounded_lines(f, path):
    number = 0
    while True:
        line = f.readline(MAX_LINE + 1)
        if not line:
            return
        number += 1
        if len(line) > MAX_LINE:
            raise RunError(f"{path}:{number}: line too long")
        yield number, line


def read_vcd(path):
    """{signal: [(seconds, value), ...]} for the drawn signals, and the end."""
    names = {}
    waves = {key: [] for key in SIGNALS.values()}
    scale = 1e-9
    now = 0
    definitions = True
    with open(path, encoding="ascii", errors="replace") as f:
        for number, line in bounded_lines(f, path):
            tokens = line.split()
            if not tokens:
                continue
            if definitions:
                if tokens[0] == "$var" and len(tokens) >= 5:
                    if tokens[4] in SIGNALS:
                        names[tokens[3]] = SIGNALS[tokens[4]]
                elif tokens[0] == "$timescale" and len(tokens) >= 3:
                    units = {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9,
                             "ps": 1e-12}
                    try:
                        scale = int(tokens[1]) * units[tokens[2]]
                    except (ValueError, KeyError):
                        raise RunError(f"{path}:{number}: unknown time scale")
                elif tokens[0] == "$enddefinitions":
                    definitions = False
                continue
            tok = tokens[0]
            try:
                if tok.startswith("#"):
                    now = int(tok[1:])
                elif tok[0] in "bBrR" and len(tokens) >= 2:
                    key = names.get(tokens[1])
                    if key is not None:
                        value = (int(tok[1:], 2) if tok[0] in "bB"
                                 else float(tok[1:]))
                        waves[key].append((now * scale, value))
                elif tok[0] in "01xXzZ":
                    key = names.get(tok[1:])
                    if key is not None:
                        waves[key].append((now * scale,
                                           1 if tok[0] == "1" else 0))
            except ValueError:
                raise RunError(f"{path}:{number}: unreadable value {tok!r}")
    if definitions:
        raise RunError(f"{path}: not a waveform dump (no $enddefinitions)")
    if not names:
        raise RunError(f"{path}: none of the signals "
                       f"{', '.join(SIGNALS)} in the dump")
    return waves, now * scale


def read_csv(path):
    waves = {key: [] for key in ("x", "y", "z", "line")}
    end = 0.0
    columns = ["t", "line", "x", "y", "z"]
    with open(path, newline="", encoding="ascii", errors="replace") as f:
        for number, line in bounded_lines(f, path):
            row = next(csv.reader([line]), [])
            if not row or row[0].startswith("#"):
                continue
            if number == 1 and not row[0].strip().replace(".", "").isdigit():
                columns = [c.strip() for c in row]
                if not {"t", "line", "x", "y", "z"} <= set(columns):
                    raise RunError(f"{path}:1: expected the columns "
                                   "t,line,x,y,z")
                continue
            if len(row) != len(columns):
                raise RunError(f"{path}:{number}: expected "
                               f"{len(columns)} columns")
            try:
                sample = {c: float(v) for c, v in zip(columns, row)}
            except ValueError:
                raise RunError(f"{path}:{number}: expected numbers")
            t = sample["t"]
            end = max(end, t)
            for key in waves:
                if not waves[key] or waves[key][-1][1] != sample[key]:
                    waves[key].append((t, sample[key]))
    return waves, end


def steps(changes, end):
    xs, ys = [], []
    for n, (t, v) in enumerate(changes):
        t_next = changes[n + 1][0] if n + 1 < len(changes) else end
        xs += [t, t_next]
        ys += [v, v]
    return xs, ys


def draw(waves, end, out, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    has_led = bool(waves.get("led"))
    rows = 3 if has_led else 2
    fig = plt.figure(figsize=(11, 6.5))
    grid = fig.add_gridspec(rows, 2, width_ratios=[2.6, 1],
                            height_ratios=[3, 1.4, 0.8][:rows])
    ax = fig.add_subplot(grid[0, 0])
    for key, colour in (("x", "tab:blue"), ("y", "tab:orange"),
                        ("z", "tab:green")):
        if waves.get(key):
            ax.plot(*steps(waves[key], end), color=colour,
                    label=key.upper())
    ax.set_ylabel("setpoint")
    ax.legend(loc="upper left", ncol=3, fontsize="small")
    ax.grid(alpha=0.3)
    if title:
        ax.set_title(title)
    axes = [ax]
    ax_line = fig.add_subplot(grid[1, 0], sharex=ax)
    if waves.get("line"):
        ax_line.plot(*steps(waves["line"], end), color="tab:purple")
    ax_line.set_ylabel("line")
    ax_line.grid(alpha=0.3)
    axes.append(ax_line)
    if has_led:
        ax_led = fig.add_subplot(grid[2, 0], sharex=ax)
        ax_led.plot(*steps(waves["led"], end), color="tab:red")
        ax_led.set_ylabel("LED\nP0.22")
        ax_led.set_yticks([0, 1])
        ax_led.set_ylim(-0.2, 1.2)
        axes.append(ax_led)
    for a in axes[:-1]:
        a.tick_params(labelbottom=False)
    axes[-1].set_xlabel("time (s)")
    ax.set_xlim(0, end if end > 0 else 1)

    path = fig.add_subplot(grid[:, 1])
    points = xy_path(waves)
    if points:
        path.plot([p[0] for p in points], [p[1] for p in points], "-o",
                  color="tab:gray", markersize=3)
        path.plot(points[0][0], points[0][1], "o", color="tab:green",
                  label="first")
        path.plot(points[-1][0], points[-1][1], "s", color="tab:red",
                  label="last", fillstyle="none")
        path.legend(loc="best", fontsize="small")
    path.set_xlabel("X")
    path.set_ylabel("Y")
    path.set_title("X-Y path", fontsize="medium")
    path.set_aspect("equal", adjustable="datalim")
    path.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)


def xy_path(waves):
    """The (x, y) points in time order, one per change of either."""
    events = sorted([(t, "x", v) for t, v in waves.get("x", [])] +
                    [(t, "y", v) for t, v in waves.get("y", [])],
                    key=lambda e: e[0])
    x = y = 0.0
    points = []
    i = 0
    while i < len(events):
        t = events[i][0]
        while i < len(events) and events[i][0] == t:
            if events[i][1] == "x":
                x = events[i][2]
            else:
                y = events[i][2]
            i += 1
        points.append((x, y))
    return points


def main(argv=None):
    parser = cli.ArgumentParser(
        PROGRAM, description="Draw a run (a veltor --vcd dump or the CSV of "
        "veltor-master watch --csv) as a PNG.",
        epilog="exit status: 0 drawn, 1 nothing to draw, 2 bad usage or "
        "an unreadable file")
    parser.add_argument("run", help="RUN.vcd or RUN.csv")
    parser.add_argument("png", help="the picture to write")
    parser.add_argument("--title", default="", help="a title for the plot")
    args = parser.parse_args(argv)
    cli.require(PROGRAM, "matplotlib", "python3-matplotlib")
    try:
        with open(args.run, "rb") as f:
            head = f.read(64)
        is_vcd = head.lstrip().startswith(b"$")
        waves, end = read_vcd(args.run) if is_vcd else read_csv(args.run)
    except RunError as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"{PROGRAM}: {args.run}: {e.strerror}", file=sys.stderr)
        return 2
    if not any(waves.get(k) for k in ("x", "y", "z", "line")):
        print(f"{PROGRAM}: {args.run}: no samples", file=sys.stderr)
        return 1
    try:
        draw(waves, end, args.png, args.title)
    except OSError as e:
        print(f"{PROGRAM}: {args.png}: {e.strerror}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
