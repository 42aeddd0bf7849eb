"""The simulator's console checks and scenario files as CI runs them: exit
statuses, the line that names a failed check, files refused before anything
runs, and JUnit reports read by Python's XML parser and by xmllint."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

VELTOR = os.environ["VELTOR"]
EXAMPLES = os.environ["EXAMPLES"]
SCENARIOS = os.path.join(EXAMPLES, "scenarios")
START = os.path.join(EXAMPLES, "start.txt")
SQUARE = os.path.join(EXAMPLES, "square.csv")
CHECK_FAILED = 4
# Both CPUs: the built-in firmware, and the chip image of this build's link
# mode when the tree has one.
CPUS = [[]] + ([["--image", os.environ["IMAGE"]]]
               if os.path.exists(os.environ.get("IMAGE", "")) else [])


def veltor(*args):
    return subprocess.run([VELTOR, "--no-rt", *args],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, errors="replace", timeout=240)


def failure_lines(stderr):
    return [line for line in stderr.splitlines()
            if line.startswith("veltor: ")]


def read_junit(path):
    xmllint = shutil.which("xmllint")
    if xmllint:
        lint = subprocess.run([xmllint, "--noout", path],
                              capture_output=True, text=True)
        assert lint.returncode == 0, lint.stderr
    suite = ET.parse(path).getroot().find("testsuite")
    cases = {}
    for case in suite.findall("testcase"):
        failure = case.find("failure")
        cases[case.get("name")] = (
            "skipped" if case.find("skipped") is not None
            else "failed" if failure is not None else "passed",
            failure.get("message") if failure is not None else None)
    counts = {k: int(suite.get(k)) for k in ("tests", "failures", "skipped")}
    return counts, cases


class ConsoleChecks(unittest.TestCase):
    def test_expected_text_passes_and_ends_the_run(self):
        for cpu in CPUS:
            run = veltor(*cpu, "--program", SQUARE, "--input", START,
                         "--expect-text", "X=100 Y=100 Z=10",
                         "--timeout", "15")
            self.assertEqual(run.returncode, 0, (cpu, run.stderr))
            self.assertIn("X=100 Y=100 Z=10\n", run.stdout)
            # Ended once it was seen: the next period never came.
            self.assertNotIn("CurrLine 9", run.stdout)
            self.assertEqual(failure_lines(run.stderr), [])

    def test_text_never_seen_fails_at_the_timeout(self):
        for cpu in CPUS:
            run = veltor(*cpu, "--program", SQUARE, "--input", START,
                         "--expect-text", "X=101", "--timeout", "15")
            self.assertEqual(run.returncode, CHECK_FAILED, (cpu, run.stderr))
            lines = failure_lines(run.stderr)
            self.assertEqual(len(lines), 1, run.stderr)
            self.assertRegex(
                lines[0], r'^veltor: expect-text "X=101": --timeout '
                r'15\.000000 s reached .*, at 15\.000000 s; '
                r'last console line: ".*"$')

    def test_fail_text_fails_in_its_period(self):
        for cpu in CPUS:
            run = veltor(*cpu, "--program", SQUARE, "--input", START,
                         "--fail-text", "CurrLine 3", "--timeout", "15")
            self.assertEqual(run.returncode, CHECK_FAILED, (cpu, run.stderr))
            lines = failure_lines(run.stderr)
            self.assertEqual(len(lines), 1, run.stderr)
            m = re.match(r'^veltor: fail-text "CurrLine 3": appeared on the '
                         r'console, at ([0-9.]+) s; last console line: '
                         r'"CurrLine 3"$', lines[0])
            self.assertTrue(m, lines[0])
            # The fourth 200 ms period after the start (lines 0 to 3).
            self.assertTrue(0.6 < float(m.group(1)) < 1.0, lines[0])
            self.assertNotIn("CurrLine 4", run.stdout)

    def test_expected_texts_come_in_order(self):
        # Within 1.5 s: no "CurrLine 10" to hold "CurrLine 1".
        ordered = veltor("--input", START, "--expect-text", "CurrLine 1",
                         "--expect-text", "CurrLine 2", "--timeout", "1.5")
        self.assertEqual(ordered.returncode, 0, ordered.stderr)
        reversed_ = veltor("--input", START, "--expect-text", "CurrLine 2",
                           "--expect-text", "CurrLine 1", "--timeout", "1.5")
        self.assertEqual(reversed_.returncode, CHECK_FAILED)
        lines = failure_lines(reversed_.stderr)
        self.assertEqual(len(lines), 1, reversed_.stderr)
        self.assertTrue(lines[0].startswith('veltor: expect-text "CurrLine 1"'),
                        lines[0])

    def test_stop_at_before_the_texts_fails(self):
        run = veltor("--input", START, "--expect-text", "CurrLine 20",
                     "--stop-at", "1")
        self.assertEqual(run.returncode, CHECK_FAILED, run.stderr)
        self.assertIn("the run stopped at --stop-at",
                      failure_lines(run.stderr)[0])

    def test_junit_of_checks(self):
        with tempfile.TemporaryDirectory() as tmp:
            report = os.path.join(tmp, "checks.xml")
            run = veltor("--input", START, "--expect-text", "CurrLine 1",
                         "--expect-text", "X=101", "--fail-text", "unknown",
                         "--timeout", "2", "--junit", report)
            self.assertEqual(run.returncode, CHECK_FAILED, run.stderr)
            counts, cases = read_junit(report)
        self.assertEqual(counts, {"tests": 3, "failures": 1, "skipped": 0})
        self.assertEqual(cases['expect-text "CurrLine 1"'][0], "passed")
        self.assertEqual(cases['expect-text "X=101"'][0], "failed")
        self.assertEqual(cases['fail-text "unknown"'][0], "passed")

    def test_bad_values_refused(self):
        for args in (["--timeout", "-1"], ["--timeout", "1h"],
                     ["--expect-text", ""], ["--junit", "x.xml"]):
            run = veltor(*args)
            self.assertEqual(run.returncode, 2, (args, run.stderr))
            self.assertEqual(run.stdout, "")


class ScenarioFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def mutated_square(self):
        """The square scenario with one expectation changed: the line of
        the changed step, and the file."""
        with open(os.path.join(SCENARIOS, "square.yaml")) as f:
            lines = f.read().split("\n")
        changed = None
        for i, line in enumerate(lines):
            if "load-program" in line:
                lines[i] = "  - load-program: " + SQUARE
            if "{x: 75, y: 0, z: 10}" in line:
                lines[i] = line.replace("x: 75", "x: 76")
                changed = i + 1
        return self.write("square.yaml", "\n".join(lines)), changed

    def test_faulty_files_refused_before_anything_runs(self):
        faults = {
            "unknown step": ("steps:\n  - delay: 1s\n  - blink: P0.22\n", 3),
            "missing unit": ("steps:\n  - delay: 200\n", 2),
            "bad yaml": ("steps:\n  - delay: 1s\n - wait-console: a\n", 3),
            "unknown key": ("steps:\n  - wait-pin: {pin: P0.22, valu: 1}\n",
                            2),
        }
        good = os.path.join(SCENARIOS, "led_blink.yaml")
        for what, (text, line) in faults.items():
            path = self.write("bad.yaml", text)
            report = os.path.join(self.tmp, "report.xml")
            # Refused even as the second file, the first never run.
            run = veltor("--scenario", good, "--scenario", path,
                         "--junit", report)
            self.assertEqual(run.returncode, 2, (what, run.stderr))
            self.assertEqual(run.stdout, "", what)
            self.assertTrue(
                run.stderr.startswith(f"veltor: {path}:{line}: "),
                (what, run.stderr))
            self.assertFalse(os.path.exists(report), what)

    def test_broken_expectation_names_its_step(self):
        path, line = self.mutated_square()
        run = veltor("--scenario", path)
        self.assertEqual(run.returncode, CHECK_FAILED, run.stderr)
        lines = failure_lines(run.stderr)
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertIn(f"{path}:{line}: expect-setpoint (76, 0, 10): got "
                      "(75, 0, 10)", lines[0])
        self.assertRegex(lines[0], r", at [0-9.]+ s; last console line: ")

    def test_junit_of_a_passing_and_a_failing_scenario(self):
        path, line = self.mutated_square()
        report = os.path.join(self.tmp, "report.xml")
        run = veltor("--scenario", os.path.join(SCENARIOS, "led_blink.yaml"),
                     "--scenario", path, "--junit", report)
        self.assertEqual(run.returncode, CHECK_FAILED, run.stderr)
        counts, cases = read_junit(report)
        self.assertEqual(counts, {"tests": 2, "failures": 1, "skipped": 0})
        self.assertEqual(cases["the LED blinks once a second"][0], "passed")
        state, message = cases["the square, setpoint by setpoint"]
        self.assertEqual(state, "failed")
        self.assertTrue(message.startswith(f"{path}:{line}: "), message)

    def test_report_text_is_escaped(self):
        name = "quotes \" ' <tags> & ünïcode"
        path = self.write("odd.yaml", (
            f"name: '{name.replace(chr(39), chr(39) * 2)}'\n"
            "steps:\n"
            "  - wait-console: {text: \"<never> & \\x01\", timeout: 10ms}\n"))
        report = os.path.join(self.tmp, "odd.xml")
        run = veltor("--scenario", path, "--junit", report)
        self.assertEqual(run.returncode, CHECK_FAILED, run.stderr)
        counts, cases = read_junit(report)
        self.assertEqual(counts["failures"], 1)
        self.assertIn(name, cases)
        self.assertIn("<never> &", cases[name][1])

    def test_runs_are_deterministic(self):
        square = os.path.join(SCENARIOS, "square.yaml")
        reports = []
        for n in range(2):
            report = os.path.join(self.tmp, f"{n}.xml")
            run = veltor("--scenario", square, "--junit", report)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(report, encoding="utf-8") as f:
                reports.append((f.read(), run.stdout))
        self.assertEqual(reports[0], reports[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
