#!/usr/bin/env python3
"""The editor's debugging setup (.vscode/launch.json and tasks.json): both
parse as JSON; each launch configuration is one cortex-debug takes (its
server type, the executable, gdb); every task a configuration or a task
names exists; every file named under the tree exists in it, or is what one
of the build tasks makes (checked in this build tree for the host preset);
every program named is installed, or installed by scripts/install-deps.sh.

Usage: vscode_config_check.py --source-dir DIR --build-dir DIR
"""
import argparse
import json
import os
import re
import shutil
import sys

SERVER_TYPES = {"external", "qemu", "openocd"}
# What the build tasks make, by preset: the file and the task that makes it.
OUTPUTS = {
    "build/host/sim/veltor": "build: simulator",
    "build/host/sim/lpc1768.svd": "build: simulator",
    "build/lpc1768/veltor.elf": "build: image",
    "build/qemu/veltor.elf": "build: qemu image",
}


def paths(value):
    if isinstance(value, str):
        for m in re.finditer(r"\$\{workspaceFolder\}/([^\s\"']+)", value):
            yield m.group(1)
    elif isinstance(value, list):
        for v in value:
            yield from paths(v)
    elif isinstance(value, dict):
        for v in value.values():
            yield from paths(v)


def available(program, source_dir):
    """Installed, or a package scripts/install-deps.sh installs (the
    board's and QEMU's tools come with `install-deps.sh all`)."""
    if shutil.which(program) is not None:
        return True
    with open(os.path.join(source_dir, "scripts", "install-deps.sh")) as f:
        return re.search(r"\b%s\b" % re.escape(program), f.read()) is not None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    failures = []
    with open(os.path.join(args.source_dir, ".vscode", "launch.json")) as f:
        launch = json.load(f)
    with open(os.path.join(args.source_dir, ".vscode", "tasks.json")) as f:
        tasks = json.load(f)
    with open(os.path.join(args.source_dir, "CMakePresets.json")) as f:
        presets = {p["name"] for p in json.load(f)["configurePresets"]}
    labels = {t["label"] for t in tasks["tasks"]}
    for t in tasks["tasks"]:
        for d in t.get("dependsOn", []):
            if d not in labels:
                failures.append("task %r depends on no task %r" % (t["label"], d))
        for preset in re.findall(r"--preset ([\w-]+)", t.get("command", "")):
            if preset not in presets:
                failures.append("task %r: no preset %s" % (t["label"], preset))
    servers = set()
    for c in launch["configurations"]:
        name = c["name"]
        if c.get("type") != "cortex-debug" or c.get("servertype") not in SERVER_TYPES:
            failures.append("%s: not a cortex-debug configuration" % name)
        servers.add(c.get("servertype"))
        if c.get("preLaunchTask") not in labels:
            failures.append("%s: no task %r" % (name, c.get("preLaunchTask")))
        for key in ("executable", "gdbPath"):
            if key not in c:
                failures.append("%s: no %s" % (name, key))
        for program in (c.get("gdbPath"), c.get("serverpath")):
            if program and not available(program, args.source_dir):
                failures.append("%s: %s is not installed nor installed by "
                                "scripts/install-deps.sh" % (name, program))
    if servers != SERVER_TYPES:
        failures.append("server types %s" % sorted(servers))
    for t in tasks["tasks"]:
        command = t.get("command", "")
        if t.get("type") == "process":
            command = command.replace("${workspaceFolder}/", "")
        first = command.split()[0] if command else ""
        if first and "/" not in first and shutil.which(first) is None and first != "test":
            failures.append("task %r: %s is not installed" % (t["label"], first))
    for path in set(paths(launch)) | set(paths(tasks)):
        if path in OUTPUTS:
            if OUTPUTS[path] not in labels:
                failures.append("%s: no task builds it" % path)
            host = "build/host/"
            if path.startswith(host) and not os.path.exists(
                    os.path.join(args.build_dir, path[len(host):])):
                failures.append("%s: the build does not make it" % path)
        elif not os.path.exists(os.path.join(args.source_dir, path)):
            failures.append("%s: not in the tree" % path)
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
