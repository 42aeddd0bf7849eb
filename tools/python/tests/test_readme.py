"""The README's Python example, run as written (with this build's
simulator)."""
import re
import subprocess
import sys

from conftest import SOURCE


def test_readme_example(veltor_program):
    readme = (SOURCE / "README.md").read_text()
    section = readme[readme.index("## Scripting from Python"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    code = code.replace('"build/host-real/sim/veltor"', repr(veltor_program))
    run = subprocess.run([sys.executable, "-c", code], cwd=SOURCE,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert 0 <= int(run.stdout) <= 50
