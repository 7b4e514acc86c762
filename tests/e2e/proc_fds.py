"""What a running process holds open, read from /proc."""

import os


def open_sockets(pid):
    """The number of sockets among the open descriptors of process `pid`."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            continue  # closed between the listing and the look
    return count
