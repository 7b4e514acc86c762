"""The shell blocks of README.md and a way to run one as a reader would: from the top
of a built checkout, here a scratch directory whose entries point into the real one."""

import os
import re
import signal
import subprocess
from pathlib import Path

from conftest import KELVANE

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"

# A block is marked by the comment line right above its fence, as in
# <!-- test: tour --> (run by test_readme.py), <!-- test: package --> (run by
# test_packaging.py) or <!-- test: none (why) -->.
MARKED = re.compile(r"^<!-- test: (?P<marker>.*?) -->\n```sh\n(?P<body>.*?)^```$", re.M | re.S)
FENCE = re.compile(r"^```sh$", re.M)

# The sections from here on are the ones whose commands the tests run.
TESTED_FROM = "## Five-minute tour"


def readme_text():
    return README.read_text()


def marked_blocks(marker):
    return [m.group("body") for m in MARKED.finditer(readme_text())
            if m.group("marker") == marker]


def checkout(root):
    """Lays out `root` like the top of a checkout whose build directory holds the
    kelvane under test."""
    root.mkdir(parents=True, exist_ok=True)
    for name in ("Makefile", "mk", "tools", "examples", "man", "README.md"):
        (root / name).symlink_to(REPO / name)
    (root / "build").symlink_to(Path(KELVANE).resolve().parent)
    return root


def run_block(body, cwd, timeout=120):
    """Runs the block with bash, stopping at the first failing command. The block and
    whatever it left running are ended together if it overruns."""
    proc = subprocess.Popen(["bash", "-euo", "pipefail", "-c", body], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"block overran {timeout} s:\n{body}\n{err.decode()}")
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
