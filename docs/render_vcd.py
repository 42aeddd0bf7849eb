#!/usr/bin/env python3
"""Draws a waveform dump of the simulator (veltor --vcd FILE) as a PNG.

usage: render_vcd.py RUN.vcd OUT.png [ZOOM_FROM_MS ZOOM_TO_MS]

Top: the whole run (LED, UART0 lines, the trajectory's current line, PWM1).
Bottom: UART0's receive and transmit lines over the zoom window (default
0 to 35 ms), with the characters read from them at 9600 bit/s.

Needs matplotlib (Debian: python3-matplotlib).
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools/python"))
from veltor import cli  # noqa: E402

PROGRAM = "render_vcd.py"
BIT_NS = 104_000  # 9600 bit/s as the firmware sets UART0 up


def read_vcd(path):
    """Returns ({name: [(ns, value), ...]}, last time stamp in ns)."""
    names = {}
    waves = {}
    now = 0
    with open(path) as f:
        tokens = f.read().split()
    i = 0
    while i < len(tokens):
        tok = tokens[i]
        if tok == "$var":
            ident, name = tokens[i + 3], tokens[i + 4]
            names[ident] = name
            waves[name] = []
            i += 6
            continue
        if tok.startswith("#"):
            now = int(tok[1:])
        elif tok.startswith("b"):
            waves[names[tokens[i + 1]]].append((now, int(tok[1:], 2)))
            i += 1
        elif tok[0] in "01" and tok[1:] in names:
            waves[names[tok[1:]]].append((now, int(tok[0])))
        i += 1
    return waves, now


def steps(changes, end):
    xs, ys = [], []
    for n, (t, v) in enumerate(changes):
        xs.append(t)
        ys.append(v)
        t_next = changes[n + 1][0] if n + 1 < len(changes) else end
        xs.append(t_next)
        ys.append(v)
    return xs, ys


def level_at(changes, t):
    v = changes[0][1]
    for ct, cv in changes:
        if ct > t:
            break
        v = cv
    return v


def decode_serial(changes):
    """(start ns, character) of each frame on a serial line."""
    out = []
    busy_until = -1
    for t, v in changes[1:]:
        if v != 0 or t < busy_until:
            continue
        sample = [level_at(changes, t + BIT_NS // 2 + k * BIT_NS)
                  for k in range(10)]
        if sample[0] == 0 and sample[9] == 1:
            out.append((t, sum(b << k for k, b in enumerate(sample[1:9]))))
        busy_until = t + 9 * BIT_NS + BIT_NS // 2
    return out


def shown(byte):
    return {0x0D: "CR", 0x0A: "LF"}.get(byte, chr(byte))


def main(argv=None):
    parser = cli.ArgumentParser(
        PROGRAM, description="Draw a waveform dump of the simulator "
        "(veltor --vcd FILE) as a PNG: the whole run, and UART0's lines "
        "over a zoom window with the characters they carry.",
        epilog="exit status: 0 drawn, 2 bad usage, an unreadable file or "
        "matplotlib missing")
    parser.add_argument("vcd", help="RUN.vcd")
    parser.add_argument("png", help="the picture to write")
    parser.add_argument("zoom", nargs="*", type=float, metavar="MS",
                        help="ZOOM_FROM_MS ZOOM_TO_MS (default 0 35)")
    args = parser.parse_args(argv)
    if len(args.zoom) not in (0, 2):
        parser.error("the zoom window takes two numbers, from and to (ms)")
    matplotlib = cli.require(PROGRAM, "matplotlib", "python3-matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    try:
        waves, end = read_vcd(args.vcd)
    except OSError as e:
        print(f"{PROGRAM}: {args.vcd}: {e.strerror}", file=sys.stderr)
        return cli.EXIT_USAGE
    zoom = tuple(args.zoom) if args.zoom else (0.0, 35.0)
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(10, 6.2), gridspec_kw={"height_ratios": [3, 2]})

    rows = [("P0_22", "LED2 (P0.22)"), ("UART0_RXD", "UART0 RXD"),
            ("UART0_TXD", "UART0 TXD")]
    rows += [(f"PWM1_{n}", f"PWM1.{n}") for n in range(1, 7)]
    ticks, labels = [], []
    y = 0.0
    for name, label in reversed(rows):
        xs, ys = steps(waves[name], end)
        top.plot([x / 1e9 for x in xs], [y + 0.7 * v for v in ys],
                 color="tab:green", linewidth=1)
        ticks.append(y + 0.35)
        labels.append(label)
        y += 1.2
    line = waves["current_line"]
    top.plot([0, end / 1e9], [y, y], color="tab:blue", linewidth=0.6)
    top.plot([0, end / 1e9], [y + 0.7, y + 0.7], color="tab:blue",
             linewidth=0.6)
    for n, (t, v) in enumerate(line):
        t_next = line[n + 1][0] if n + 1 < len(line) else end
        top.plot([t / 1e9, t / 1e9], [y, y + 0.7], color="tab:blue",
                 linewidth=0.8)
        if t_next - t > end / 60:
            top.text((t + t_next) / 2e9, y + 0.35, str(v), ha="center",
                     va="center", fontsize=7)
    ticks.append(y + 0.35)
    labels.append("current_line")
    top.set_yticks(ticks)
    top.set_yticklabels(labels, fontsize=8)
    top.set_xlim(0, end / 1e9)
    top.set_xlabel("virtual time (s)", fontsize=8)
    top.tick_params(axis="x", labelsize=8)
    top.axvspan(zoom[0] / 1e3, zoom[1] / 1e3, color="tab:orange", alpha=0.25)
    top.set_title("veltor --no-rt --stop-at 3 --vcd run.vcd --input start.txt"
                  " (real-mode build)", fontsize=9)

    lo, hi = zoom[0] * 1e6, zoom[1] * 1e6
    for k, name in enumerate(["UART0_TXD", "UART0_RXD"]):
        base = 1.6 * k
        xs, ys = steps(waves[name], end)
        bottom.plot([x / 1e6 for x in xs], [base + v for v in ys],
                    color="tab:orange", linewidth=0.8)
        for t, byte in decode_serial(waves[name]):
            if lo <= t <= hi:
                bottom.text((t + 5 * BIT_NS) / 1e6, base + 1.15, shown(byte),
                            ha="center", fontsize=7)
    bottom.set_xlim(zoom)
    bottom.set_ylim(-0.2, 3.2)
    bottom.set_yticks([0.5, 2.1])
    bottom.set_yticklabels(["UART0 TXD\n(reply)", "UART0 RXD\n(request)"],
                           fontsize=8)
    bottom.set_xlabel("virtual time (ms)", fontsize=8)
    bottom.tick_params(axis="x", labelsize=8)
    fig.tight_layout()
    try:
        fig.savefig(args.png, dpi=90)
    except OSError as e:
        print(f"{PROGRAM}: {args.png}: {e.strerror}", file=sys.stderr)
        return cli.EXIT_USAGE
    return 0


if __name__ == "__main__":
    sys.exit(main())
