"""The README's Python example runs as printed and prints what its comments say."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_the_readme_example_runs_and_prints_its_comments(tmp_path):
    code = re.search(r"```python\n(.*?)```", README.read_text(), re.S).group(1)
    expected = [line.split("  # ", 1)[1].strip() for line in code.splitlines()
                if line.startswith("print(") and "  # " in line]
    env = {"PATH": "/usr/bin:/bin", "TMPDIR": str(tmp_path)}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert done.stdout.splitlines() == expected
    assert done.stderr == ""
