"""What the kernel shows of a daemon's TCP connections: their states and
queues from its tables, and a connection's own socket options, read through a
copy of the daemon's descriptor (pidfd_getfd, root or a tracer of the daemon)."""

import ctypes
import os
import socket
import struct

import pytest

SYS_PIDFD_GETFD = 438  # the same number on every architecture
ESTABLISHED = "01"


class TcpEntry:
    """One line of /proc/net/tcp or tcp6."""

    def __init__(self, words):
        self.local_port = int(words[1].rsplit(":", 1)[1], 16)
        self.remote_port = int(words[2].rsplit(":", 1)[1], 16)
        self.state = words[3]
        tx, rx = words[4].split(":")
        self.send_queue, self.receive_queue = int(tx, 16), int(rx, 16)
        self.inode = words[9]

    def __repr__(self):
        return (f"<{self.local_port} -> {self.remote_port} state {self.state} "
                f"queues {self.send_queue}/{self.receive_queue}>")


def tcp_entries(local_port=None, remote_port=None):
    """The TCP sockets of the machine, IPv4 and IPv6, with these ports."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.read().splitlines()[1:]:
                e = TcpEntry(line.split())
                if local_port not in (None, e.local_port):
                    continue
                if remote_port not in (None, e.remote_port):
                    continue
                found.append(e)
    return found


def daemon_end(pid, local_port=None, remote_port=None):
    """The daemon's own socket of the connection with these ports, or None."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    ends = [e for e in tcp_entries(local_port, remote_port) if e.inode in inodes]
    return ends[0] if len(ends) == 1 else None


def descriptor_of(pid, inode):
    """The daemon's descriptor number for the socket `inode`."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                return int(fd)
        except OSError:
            continue
    raise AssertionError(f"the daemon holds no socket {inode}")


def tcp_option(pid, entry, option):
    """The integer TCP option `option` of the daemon's socket `entry`."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, descriptor_of(pid, entry.inode), 0)
        if fd < 0:
            pytest.skip(f"cannot copy the daemon's descriptor: {os.strerror(ctypes.get_errno())}")
    finally:
        os.close(pidfd)
    with socket.socket(fileno=fd) as copy:
        return struct.unpack("i", copy.getsockopt(socket.IPPROTO_TCP, option, 4))[0]
