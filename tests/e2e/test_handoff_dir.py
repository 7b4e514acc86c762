"""The directory of the hand-off file, as the launch judges it: one that others
than root and the starting user may rename files in is refused before anything is
written, and one that the daemon's user cannot reach, or cannot remove the file
from, is refused with the file removed. Each ends the launch with status 4
instead of leaving keys behind."""

import grp
import os
import pwd

import pytest

from conftest import BANNER, free_port
from test_daemon import START_LINE, config, launch, site  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root to start the daemon as another user")

ABORT = "ABORTED: Failed to create temporary file.\n         Error: {}.\n"

# (id, daemon user and group, directories made below the site in this order as
# (path, mode, owner, group), the last one the TMPDIR; what the launch says: None
# for a daemon that starts, else the error text, "{site}" standing for the site).
CASES = [
    ("root-private-directory", "nobody", "nogroup",
     [("private", 0o700, "root", "root")],
     "search {site}/private as user nobody: Permission denied"),
    ("root-private-parent", "nobody", "nogroup",
     [("closed", 0o700, "root", "root"), ("closed/open", 0o1777, "root", "root")],
     "search {site}/closed as user nobody: Permission denied"),
    # The launcher's supplementary group root is not the daemon's: only its own group is.
    ("searchable-by-the-launcher's-group-only", "nobody", "nogroup",
     [("rootgroup", 0o750, "root", "root")],
     "search {site}/rootgroup as user nobody: Permission denied"),
    ("searchable-by-the-daemon's-group", "nobody", "nogroup",
     [("daemongroup", 0o1770, "root", "nogroup")], None),
    # Such as /run: the daemon would read the file but could not remove it.
    ("root-owned-searchable-only", "nobody", "nogroup",
     [("run", 0o755, "root", "root")],
     "remove files from {site}/run as user nobody: Permission denied"),
    ("searchable-not-writable-by-the-daemon's-group", "nobody", "nogroup",
     [("daemongroup", 0o750, "root", "nogroup")],
     "remove files from {site}/daemongroup as user nobody: Permission denied"),
    ("root-owned-searchable-only-for-a-root-daemon", "root", "",
     [("run", 0o755, "root", "root")], None),
    ("root-private-for-a-root-daemon", "root", "",
     [("private", 0o700, "root", "root")], None),
    ("world-writable", "nobody", "nogroup",
     [("open", 0o777, "root", "root")],
     "unsafe directory {site}/open: writable by others and not sticky"),
    ("group-writable", "nobody", "nogroup",
     [("shared", 0o775, "root", "nogroup")],
     "unsafe directory {site}/shared: writable by others and not sticky"),
    ("world-writable-parent", "nobody", "nogroup",
     [("open", 0o777, "root", "root"), ("open/tmp", 0o1777, "root", "root")],
     "unsafe directory {site}/open: writable by others and not sticky"),
    ("owned-by-another-user", "nobody", "nogroup",
     [("theirs", 0o755, "nobody", "nogroup")],
     "unsafe directory {site}/theirs: owned by uid 65534, not by root or the starting user"),
    ("sticky-world-writable", "nobody", "nogroup",
     [("sticky", 0o1777, "root", "root")], None),
]


def make_directories(base, layout):
    for path, mode, owner, group in layout:
        full = os.path.join(base, path)
        os.mkdir(full)
        os.chown(full, pwd.getpwnam(owner).pw_uid, grp.getgrnam(group).gr_gid)
        os.chmod(full, mode)
    return os.path.join(base, layout[-1][0])


@pytest.mark.parametrize("user,group,layout,error",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_launch_judges_the_hand_off_directory(site, launch, user, group, layout, error):
    tmpdir = make_directories(site.dir, layout)
    cfg = site.config(config(user, group, free_port()))
    before = os.stat(tmpdir).st_mtime_ns
    r = launch([site.exe, "--show-pid", "--mono", "--config", cfg], env=site.env(TMPDIR=tmpdir))
    if error is None:
        assert r.rc == 0, r.stderr
        assert r.wait_for(START_LINE), r.stderr
        assert r.stderr == START_LINE
    else:
        text = error.replace("{site}", os.path.realpath(site.dir))
        assert (r.rc, r.stderr) == (4, ABORT.format(text).encode())
        assert r.stdout == BANNER + b"\n\n"
        if text.startswith("unsafe "):
            # Refused before anything was written: no entry came and went.
            assert os.stat(tmpdir).st_mtime_ns == before
    assert os.listdir(tmpdir) == []
