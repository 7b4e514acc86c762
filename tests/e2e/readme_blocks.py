"""The shell blocks of README.md and a way to run one as a reader would: from the top
of a built checkout, here a scratch directory whose entries point into the real one."""

import os
import re
import signal
import subprocess
import tempfile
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
    """Runs the block with bash, stopping at the first failing command. Whatever the
    block leaves running (after a failure, say) is ended with it, by its process group."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(["bash", "-euo", "pipefail", "-c", body], cwd=cwd, stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())
    assert result.returncode != -signal.SIGKILL, \
        f"block overran {timeout} s:\n{body}\n{result.stderr.decode()}"
    return result
