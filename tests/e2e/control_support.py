"""Helpers for the tests of kelvanectl: where the binary is and how to run it."""

import os
import subprocess

KELVANECTL = os.environ.get("KELVANECTL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "kelvanectl")


def ctl(args, timeout=30, **kwargs):
    """Runs kelvanectl to its end and returns the completed process (text)."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([KELVANECTL, "--mono", *args], capture_output=True, text=True,
                          timeout=timeout, **kwargs)
