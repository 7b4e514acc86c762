"""What an administrator installs: the Debian package that the README's package block
builds (contents with dpkg-deb -c, lintian inside the block), `make install`, the
systemd unit, the manual page and the bash completion. Where this machine allows it
(root, namespaces, overlayfs), the package is installed with apt into a throw-away
copy of the root and the unit's command line runs in a sandbox like the unit's."""

import glob
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
from pathlib import Path

import pytest

from conftest import KELVANE, connect_when_listening, free_port, recv_all, run
from readme_blocks import REPO, checkout, marked_blocks, run_block
from unit_file import unit_settings

UNIT = "usr/lib/systemd/system/kelvane.service"
EXAMPLES = sorted(str(p.relative_to(REPO / "examples"))
                  for p in (REPO / "examples").rglob("*")
                  if p.is_file() and p.name != "run-demo.sh")
# Files that only the package carries: `make install` writes nothing under /etc.
DEBIAN_ONLY = {"etc/kelvane/config.json", "usr/share/doc/kelvane/copyright",
               "usr/share/doc/kelvane/changelog.gz"}


class Built:
    def __init__(self, root, result):
        self.root = root
        self.result = result
        debs = sorted((root / "build").glob("kelvane_*.deb"))
        self.deb = debs[-1] if debs else None
        self.stage = root / "build" / "stage"

    def contents(self):
        """Path (without "./") to (mode, owner) of every file in the package."""
        listing = subprocess.run(["dpkg-deb", "-c", str(self.deb)], check=True,
                                 capture_output=True, text=True).stdout
        files = {}
        for line in listing.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = (mode, owner)
        return files

    def staged(self):
        return {str(p.relative_to(self.stage)) for p in self.stage.rglob("*") if p.is_file()}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    [block] = marked_blocks("package")
    root = checkout(tmp_path_factory.mktemp("package") / "checkout")
    # The block installs into the build directory, which outlives this run.
    shutil.rmtree(root / "build" / "stage", ignore_errors=True)
    return Built(root, run_block(block, root, timeout=900))


@pytest.fixture(scope="module")
def package(built):
    assert built.result.returncode == 0, built.result.stderr.decode()
    return built


def test_readme_package_block_runs_and_lintian_reports_no_error(built):
    out = built.result.stdout.decode()
    assert built.result.returncode == 0, (out, built.result.stderr.decode())
    assert not [line for line in out.splitlines() if line.startswith("E: ")], out


@pytest.mark.parametrize("path, mode", [
    ("usr/bin/kelvane", "-rwxr-xr-x"),
    ("usr/bin/kelvanectl", "-rwxr-xr-x"),
    ("usr/share/man/man1/kelvane.1.gz", "-rw-r--r--"),
    ("usr/share/man/man8/kelvanectl.8.gz", "-rw-r--r--"),
    ("usr/share/bash-completion/completions/kelvanectl", "-rw-r--r--"),
    (UNIT, "-rw-r--r--"),
    ("usr/share/bash-completion/completions/kelvane", "-rw-r--r--"),
    ("usr/share/doc/kelvane/copyright", "-rw-r--r--"),
    ("usr/share/doc/kelvane/changelog.gz", "-rw-r--r--"),
    # It may come to hold pass phrases; only root reads it.
    ("etc/kelvane/config.json", "-rw-r-----"),
] + [("usr/share/doc/kelvane/examples/" + name, "-rw-r--r--") for name in EXAMPLES])
def test_package_holds(package, path, mode):
    assert package.contents().get(path) == (mode, "root/root")


def control_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], check=True, capture_output=True,
                          text=True).stdout.strip()


def test_package_control_names_its_libraries_and_conffile(package, tmp_path):
    banner = run(["--version", "--mono"]).stdout.decode()
    assert f"version {control_field(package.deb, 'Version')}," in banner
    depends = control_field(package.deb, "Depends")
    for library in ("libssl3", "libc6", "libstdc++6", "adduser"):
        assert re.search(rf"(^|, ){re.escape(library)}( |,|$)", depends), depends
    subprocess.run(["dpkg-deb", "-e", str(package.deb), str(tmp_path / "control")], check=True)
    assert (tmp_path / "control" / "conffiles").read_text().split() == ["/etc/kelvane/config.json"]
    assert os.access(tmp_path / "control" / "postinst", os.X_OK)


def test_install_writes_what_the_package_holds_except_under_etc(package):
    assert package.staged() == set(package.contents()) - DEBIAN_ONLY
    assert not (package.stage / "etc").exists()


def test_install_to_an_unwritable_prefix_fails_with_a_clear_message(package):
    result = subprocess.run(["make", "install", "PREFIX=/proc/kelvane-nowhere"],
                            cwd=package.root, capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    assert "cannot write to /proc/kelvane-nowhere" in result.stderr, result.stderr



@pytest.fixture(scope="module")
def prefix_install(tmp_path_factory, built):
    """An installation under a real prefix, so that the unit names an existing binary."""
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(Path(KELVANE).resolve().parent), "--prefix",
                    str(prefix)], check=True, capture_output=True)
    return prefix


def test_unit_passes_systemd_analyze_verify(prefix_install):
    unit = prefix_install / "lib/systemd/system/kelvane.service"
    assert f"ExecStart={prefix_install}/bin/kelvane " in unit.read_text()
    result = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True,
                            text=True, env={**os.environ,
                                            "MANPATH": str(prefix_install / "share/man")})
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_unit_exposure_stays_at_most_3(prefix_install):
    unit = prefix_install / "lib/systemd/system/kelvane.service"
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=30",
                             str(unit)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout[-400:]


@pytest.fixture(scope="module")
def unit(package):
    return unit_settings((package.stage / UNIT).read_text())


def test_unit_launches_the_daemon_and_lets_systemd_find_it(unit):
    # The daemon names itself and says when it listens, from outside the first process.
    assert unit["Type"] == ["notify"] and unit["NotifyAccess"] == ["all"]
    assert unit["ExecStartPre"][0].split()[:3] == ["/usr/bin/kelvanectl", "--mono", "check"]
    assert unit["ExecReload"][0].split()[:3] == ["/usr/bin/kelvanectl", "--mono", "reload"]
    assert unit["RuntimeDirectory"] == ["kelvane"]
    command = unit["ExecStart"][0].split()
    assert command[0] == "/usr/bin/kelvane" and "--foreground" not in command
    assert command[command.index("--config") + 1] == "/etc/kelvane/config.json"
    assert "--mono" in command
    assert unit["Restart"] == ["on-failure"]


def test_unit_allocator_settings_are_ones_this_c_library_takes(unit):
    # The C library passes over a misspelt or out-of-range tunable without a word;
    # its loader lists every tunable with the value it took.
    tunables = [e.partition("=")[2] for e in unit["Environment"] if e.startswith("GLIBC_TUNABLES=")]
    assert len(tunables) == 1, unit["Environment"]
    loaders = sorted(glob.glob("/lib64/ld-linux*.so.*") + glob.glob("/lib/ld-linux*.so.*"))
    if not loaders:
        pytest.skip("no dynamic loader of the C library found")
    listed = subprocess.run([loaders[0], "--list-tunables"], env={"GLIBC_TUNABLES": tunables[0]},
                            capture_output=True, text=True, check=True).stdout
    for setting in tunables[0].split(":"):
        name, _, value = setting.partition("=")
        assert re.search(rf"^{re.escape(name)}: {hex(int(value))} ", listed, re.M), (setting, listed)


BROKEN = [
    ("syntax", '{\n    "user": "",\n    "group": ""\n    "tunnels": []\n}'),
    ("not json", "user = kelvane"),
    ("missing certificate", json.dumps({"user": "", "tunnels": [{
        "listen": {"port": 1, "certs": [{"cert": "nowhere.pem", "key": "nowhere.key"}]},
        "connect": {"port": 2}}]})),
]


@pytest.mark.parametrize("name, text", BROKEN)
def test_unit_does_not_restart_a_broken_configuration(unit, tmp_path, name, text):
    config = tmp_path / "config.json"
    config.write_text(text)
    # The unit's own options, with this configuration in place of the system's.
    result = run(["--mono", "--show-pid", "--config", str(config)])
    assert b"ABORTED: " in result.stderr
    assert str(result.returncode) in unit["RestartPreventExitStatus"][0].split()


def test_unit_restarts_a_daemon_whose_tunnels_cannot_listen(unit, tmp_path, start):
    port = free_port()
    config = tmp_path / "config.json"
    # 192.0.2.1 is a documentation address that no machine of ours holds.
    config.write_text(json.dumps({"user": "", "group": "", "tunnels": [
        {"listen": {"address": "192.0.2.1", "port": port}, "connect": {"port": port}}]}))
    # The daemon's part of the start, run in the foreground to see its status.
    p = start(["--foreground", "--mono", "--config", str(config)])
    status = p.wait_exit(timeout=20)
    assert status == 4 and b"No tunnels were activated." in p.stderr
    assert str(status) not in unit["RestartPreventExitStatus"][0].split()



def syscall_group(name, seen=None):
    """The system calls of a systemd filter group, nested groups expanded."""
    seen = set() if seen is None else seen
    listing = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                             capture_output=True, text=True).stdout.splitlines()[1:]
    calls = set()
    for entry in (line.strip() for line in listing):
        if entry.startswith("@") and entry not in seen:
            seen.add(entry)
            calls |= syscall_group(entry, seen)
        elif entry and not entry.startswith(("#", "@")):
            calls.add(entry)
    return calls


def test_system_calls_stay_within_the_unit_filter(unit, tmp_path, backend, reachable_kelvane):
    """A filtered call would fail with EPERM under the unit, so every call that a launch
    by root and a TLS and a plain relay make must be in the unit's filter."""
    if os.geteuid() != 0:
        pytest.skip("the launch under another user needs root")
    allowed = set()
    for group in unit["SystemCallFilter"]:
        allowed |= syscall_group(group)
    subprocess.run(["sh", str(REPO / "examples/make-demo-certs.sh"), str(tmp_path)], check=True,
                   capture_output=True)
    echo = backend()
    tls_port, plain_port = free_port(), free_port()
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"user": "nobody", "group": "nogroup", "tunnels": [
        {"listen": {"address": "127.0.0.1", "port": tls_port,
                    "certs": [{"cert": "certs/server.pem", "key": "certs/server.key"}]},
         "connect": {"address": "localhost", "port": echo.port, "timeout": 5}},
        {"listen": {"address": "", "port": plain_port},
         "connect": {"address": "127.0.0.1", "port": echo.port, "timeout": 5}}]}))
    trace = tmp_path / "trace"
    # strace follows the daemon and ends with it.
    proc = subprocess.Popen(["strace", "-f", "-qq", "-ff", "-o", str(trace), reachable_kelvane,
                             "--mono", "--show-pid", "--config", str(config)],
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        pid = None
        for line in proc.stdout:
            if line.startswith(b"Kelvane PID: "):
                pid = int(line.split(b": ")[1])
                break
        assert pid, "no PID line"
        context = ssl.create_default_context(cafile=str(tmp_path / "certs/ca.pem"))
        with context.wrap_socket(connect_when_listening(tls_port),
                                 server_hostname="localhost") as client:
            client.sendall(b"tls")
            assert client.recv(16) == b"tls"
        with connect_when_listening(plain_port) as client:
            client.sendall(b"plain")
            client.shutdown(socket.SHUT_WR)
            assert recv_all(client) == b"plain"
        os.kill(pid, signal.SIGTERM)
        proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    used = set()
    for part in tmp_path.glob("trace.*"):
        used |= set(re.findall(r"^(\w+)\(", part.read_text(), re.M))
    assert {"setgroups", "setuid", "fchown", "execve", "splice"} <= used
    assert used - allowed == set()


MAN_SOURCE = REPO / "man" / "kelvane.1"


def rendered_man(package):
    result = subprocess.run(["man", "-l", str(package.stage / "usr/share/man/man1/kelvane.1.gz")],
                            capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"})
    assert (result.returncode, result.stderr) == (0, "")
    return result.stdout


def man_section(text, heading):
    match = re.search(rf"^{heading}\n(.*?)(?=^[A-Z][A-Z ]+\n|\Z)", text, re.M | re.S)
    assert match, heading
    return match.group(1)


def test_man_page_has_no_groff_warnings():
    result = subprocess.run(["groff", "-man", "-ww", "-z", str(MAN_SOURCE)], capture_output=True,
                            text=True)
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize("heading", ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS",
                                     "CONFIGURATION", "TLS", "EXIT STATUS", "ENVIRONMENT",
                                     "FILES", "SIGNALS", "SECURITY", "EXAMPLES"])
def test_installed_man_page_renders_section(package, heading):
    assert man_section(rendered_man(package), heading).strip()


def parser_options():
    """The options as the program's own parser lists them (on -h)."""
    listing = run(["-h"]).stderr.decode()
    return re.findall(r"^  -(\S+)", listing, re.M)


def test_man_page_describes_every_option(package):
    options = parser_options()
    assert len(options) == 9
    section = man_section(rendered_man(package), "OPTIONS")
    for option in options:
        assert re.search(rf"^       --{re.escape(option)}\b", section, re.M), option


def configuration_keys(tmp_path):
    """Every key of the configuration, as the display mode writes a full one."""
    side = {"certs": [{"cert": "a.pem", "key": "a.key"}]}
    config = tmp_path / "full.json"
    config.write_text(json.dumps({"tunnels": [{"listen": side, "connect": side}]}))
    text = run(["--showcfg", "--mono", "--config", str(config)]).stdout.decode()
    return set(re.findall(r'^\s*"([^"]+)":', text, re.M))


def test_man_page_describes_every_configuration_key(tmp_path):
    keys = configuration_keys(tmp_path)
    assert {"user", "client-auth", "server-verify", "passphrase"} <= keys
    source = MAN_SOURCE.read_text()
    section = unroff(source[source.index(".SH CONFIGURATION"):source.index(".SH TLS")])
    for key in keys:
        # A key is set in bold where it is described.
        assert re.search(rf"^\.(B|BR|SS) {re.escape(key)}( |$)", section, re.M), key


def unroff(line):
    return line.replace("\\e", "\\").replace("\\-", "-")


def test_man_page_preprocessor_example_reads_as_the_page_says(tmp_path):
    source = MAN_SOURCE.read_text()
    files = {}
    for block in re.findall(r"^\.EX\n(.*?)^\.EE$", source, re.M | re.S):
        first = block.splitlines()[0]
        named = re.match(r"^(?:#|//) (/\S+)$", first)
        if named:
            files[named.group(1)] = "".join(unroff(line) + "\n" for line in block.splitlines())
    assert "/etc/kelvane/config.json" in files and len(files) == 2
    for path, text in files.items():
        target = tmp_path / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    promised = re.search(r'^The value of\n\.B custom\nreads\n\.RB \\\(dq "(.*?)" \\\(dq,$', source,
                         re.M).group(1)
    shown = run(["--showcfg", "--mono", "--config", str(tmp_path / "etc/kelvane/config.json")])
    assert shown.returncode == 0, shown.stderr
    assert f'"custom": "{promised}"' in shown.stdout.decode()



COMPLETE = r"""
source /usr/share/bash-completion/bash_completion
XDG_DATA_DIRS=$STAGE/usr/share
_completion_loader kelvane
complete -p kelvane
function=$(complete -p kelvane | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$function" kelvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""

MODES = {"--foreground", "--daemon", "--showcfg", "--help", "--version"}


def complete(package, cwd, *words):
    result = subprocess.run(["bash", "-c", COMPLETE, "complete", "kelvane", *words], cwd=cwd,
                            capture_output=True, text=True, timeout=30,
                            env={**os.environ, "STAGE": str(package.stage)})
    assert result.returncode == 0, result.stderr
    registration, *replies = result.stdout.splitlines()
    assert registration == "complete -F _kelvane kelvane"
    return set(filter(None, replies))


@pytest.mark.parametrize("words, expected", [
    (("",), "all"),
    (("--s",), {"--showcfg", "--show-pid"}),
    (("-con",), {"-config"}),
    (("--foreground", ""), "all but the modes"),
    (("--mono", "--show-pid", "--m"), set()),
    (("--config", "ex"), {"example.json", "extra"}),
    (("--config", "=", "ex"), {"example.json", "extra"}),
    (("--config", "example.json", "--m"), {"--mono"}),
    (("plain", "--"), set()),
    (("--", "--"), set()),
])
def test_completion(package, tmp_path, words, expected):
    for name in ("example.json", "other.json"):
        (tmp_path / name).write_text("{}")
    (tmp_path / "extra").mkdir()
    every = {"--" + option for option in parser_options()}
    if isinstance(expected, str):
        expected = {"all": every, "all but the modes": every - MODES}[expected]
    assert complete(package, tmp_path, *words) == expected



CTL_MAN_SOURCE = REPO / "man" / "kelvanectl.8"


def test_control_man_page_has_no_groff_warnings_and_renders_its_sections(package):
    result = subprocess.run(["groff", "-man", "-ww", "-z", str(CTL_MAN_SOURCE)],
                            capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")
    page = subprocess.run(["man", "-l", str(package.stage / "usr/share/man/man8/kelvanectl.8.gz")],
                          capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"})
    assert (page.returncode, page.stderr) == (0, "")
    for heading in ("NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "CONFIGURATION",
                    "CONTROL PROTOCOL", "EXIT STATUS", "FILES"):
        assert man_section(page.stdout, heading).strip(), heading
    commands = man_section(page.stdout, "COMMANDS")
    for verb in ("check", "reload", "status", "drain", "stop"):
        assert re.search(rf"^       {verb}\b", commands, re.M), verb
    for key in ("control", "drain-timeout"):
        assert re.search(rf"^       {key}\b", man_section(page.stdout, "CONFIGURATION"), re.M), key


CTL_COMPLETE = COMPLETE.replace("kelvane", "kelvanectl")


@pytest.mark.parametrize("words, expected", [
    (("",), {"check", "reload", "status", "drain", "stop"}),
    (("re",), {"reload"}),
    (("--mono", "s"), {"status", "stop"}),
    (("check", "--"), {"--mono", "--config"}),
    (("drain", "--mono", "--"), {"--config", "--socket", "--timeout"}),
    (("reload", "--t"), {"--timeout"}),
    (("status", "--config", "ex"), {"example.json", "extra"}),
    (("stop", "--socket", "=", "ex"), {"example.json", "extra"}),
])
def test_control_completion(package, tmp_path, words, expected):
    (tmp_path / "example.json").write_text("{}")
    (tmp_path / "extra").mkdir()
    result = subprocess.run(["bash", "-c", CTL_COMPLETE, "complete", "kelvanectl", *words],
                            cwd=tmp_path, capture_output=True, text=True, timeout=30,
                            env={**os.environ, "STAGE": str(package.stage)})
    assert result.returncode == 0, result.stderr
    registration, *replies = result.stdout.splitlines()
    assert registration == "complete -F _kelvanectl kelvanectl"
    assert set(filter(None, replies)) == expected


SANDBOX = r"""
set -u
deb=$1 scratch=$2 results=$3 bounding=$4 tls_config=$5
shift 5
exec_start=("$@")
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
note() { printf '%s\n' "$2" > "$results/$1"; }
in_root() {
    chroot "$root" env -i PATH=$path HOME=/root LANG=C.UTF-8 MANWIDTH=80 \
        ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} "$@"
}
# Waits up to ten seconds for a command to succeed.
await() { for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done; return 1; }
fetch() { local into=$1; shift; in_root curl -fsS "$@" > "$into" 2>&1; }

mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
root=$scratch/root
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" \
        "$root"; then
    note skip "cannot mount an overlay of / here"
    exit 0
fi
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
ip link set lo up

cp "$deb" "$root/tmp/kelvane.deb"
in_root sh -c 'cd /tmp && DEBIAN_FRONTEND=noninteractive apt install -y ./kelvane.deb' \
    > "$results/install.log" 2>&1
note install.status $?
in_root kelvane --version --mono > "$results/version.out" 2>&1
in_root getent passwd kelvane > "$results/passwd"
in_root id -gn kelvane > "$results/group"
in_root dpkg-query -W -f='${Conffiles}\n' kelvane > "$results/conffiles"
in_root man kelvane > "$results/man.out" 2> "$results/man.err"
note man.status $?
in_root systemd-analyze verify /usr/lib/systemd/system/kelvane.service > "$results/verify.out" 2>&1
note verify.status $?

# Certificates with keys that only root reads, a TLS configuration, a broken one and
# a web server to relay to.
in_root sh /usr/share/doc/kelvane/examples/make-demo-certs.sh /etc/kelvane > /dev/null
printf '%s' "$tls_config" > "$root/etc/kelvane/tls.json"
printf '{\n    "user": "kelvane"\n    "group": "kelvane"\n}\n' > "$root/etc/kelvane/broken.json"
mkdir -p "$root/srv/www"
echo "hello through the unit" > "$root/srv/www/index.html"
in_root python3 -m http.server 8081 --bind 127.0.0.1 --directory /srv/www > /dev/null 2>&1 &
await in_root curl -fs -o /dev/null http://127.0.0.1:8081/

# The unit's RuntimeDirectory, as systemd makes it, given to the daemon's user as the
# unit's ExecStartPre does: the shipped configuration's control socket goes there.
mkdir -p "$root/run/kelvane"
mount -t tmpfs -o mode=0755 tmpfs "$root/run/kelvane"
in_root chown kelvane:kelvane /run/kelvane

# As the unit runs it: private /tmp, read-only system and homes, the bounding set,
# no new privileges, umask 077, an empty environment, no terminal.
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -o remount,bind,ro "$root"
umask 077

run_unit() {  # NAME CONFIG URL [CURL OPTIONS]
    local name=$1 config=$2 url=$3
    shift 3
    mount --bind "$root/etc/kelvane/$config" "$root/etc/kelvane/config.json"
    # ASAN_OPTIONS only reaches a sanitizer build, which needs it; systemd passes nothing.
    chroot "$root" env -i PATH=$path ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} \
        setpriv --no-new-privs --bounding-set="$bounding" -- \
        "${exec_start[@]}" < /dev/null > "$results/$name.out" 2> "$results/$name.err"
    local status=$?
    note "$name.status" $status
    if [ "$status" = 0 ] && await grep -q 'Start successfully' "$results/$name.err" &&
            await grep -q 'Kelvane PID: ' "$results/$name.out"; then
        local pid
        pid=$(sed -n 's/^Kelvane PID: //p' "$results/$name.out")
        grep -E '^(Uid|Gid|Groups|CapEff|NoNewPrivs):' "/proc/$pid/status" > "$results/$name.proc"
        ls -A "$root/tmp" > "$results/$name.tmp"
        in_root setpriv --reuid=kelvane --regid=kelvane --clear-groups \
            cat /etc/kelvane/certs/server.key > /dev/null 2>&1
        note "$name.key-readable" $?
        # "Start successfully." comes before the listeners are open.
        await fetch "$results/$name.relay" "$@" "$url"
        kill -TERM "$pid"
        await sh -c "! grep -qs '^State:.*[RS]' /proc/$pid/status" && note "$name.stopped" yes
    fi
    umount "$root/etc/kelvane/config.json"
}

run_unit shipped config.json http://127.0.0.1:8080/
run_unit tls tls.json https://localhost:443/ --cacert /etc/kelvane/certs/ca.pem \
    --resolve localhost:443:127.0.0.1
run_unit broken broken.json http://127.0.0.1:8080/
"""

TLS_CONFIG = json.dumps({"user": "kelvane", "group": "kelvane", "tunnels": [{
    "listen": {"address": "127.0.0.1", "port": 443,
               "certs": [{"cert": "certs/server.pem", "key": "certs/server.key"}]},
    "connect": {"address": "127.0.0.1", "port": 8081, "timeout": 5}}]}, indent=4)


class Results:
    def __init__(self, directory):
        self.directory = directory

    def __call__(self, name):
        path = self.directory / name
        return path.read_text().strip() if path.exists() else None


@pytest.fixture(scope="module")
def installed(package, unit, tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("installing into a throw-away root needs root")
    probe = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make mount, network and process namespaces here")
    base = tmp_path_factory.mktemp("installed")
    (base / "scratch").mkdir()
    (base / "results").mkdir()
    capabilities = unit["CapabilityBoundingSet"][0].split()
    bounding = ",".join(["-all"] + ["+" + c.lower().removeprefix("cap_") for c in capabilities])
    proc = subprocess.Popen(
        ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "bash", "-c", SANDBOX,
         "sandbox", str(package.deb), str(base / "scratch"), str(base / "results"), bounding,
         TLS_CONFIG, *unit["ExecStart"][0].split()],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        start_new_session=True)
    try:
        log, _ = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        log, _ = proc.communicate()
        pytest.fail("the sandbox overran 300 s:\n" + log.decode())
    results = Results(base / "results")
    if results("skip"):
        pytest.skip(results("skip"))
    assert proc.returncode == 0, log.decode()
    assert results("install.status") == "0", results("install.log")
    return results


def test_apt_installs_a_working_program(installed):
    assert installed("version.out") == run(["--version", "--mono"]).stdout.decode().strip()


def test_installation_makes_the_system_user(installed):
    passwd = installed("passwd").split(":")
    assert passwd[0] == "kelvane" and int(passwd[2]) < 1000 and passwd[5] == "/nonexistent"
    assert installed("group") == "kelvane"


def test_installed_configuration_is_a_conffile(installed):
    assert installed("conffiles").split()[0] == "/etc/kelvane/config.json"


def test_installed_man_page_is_found_by_man(installed):
    assert (installed("man.status"), installed("man.err")) == ("0", "")
    assert installed("man.out").startswith("KELVANE(1)")


def test_installed_unit_passes_systemd_analyze_verify(installed):
    assert (installed("verify.status"), installed("verify.out")) == ("0", "")


@pytest.mark.parametrize("scenario, page", [
    ("shipped", "hello through the unit"),
    ("tls", "hello through the unit"),
])
def test_unit_command_line_runs_the_daemon_as_its_user_with_one_capability(installed, scenario,
                                                                          page):
    # The starting process ends at once with status 0, as Type=forking expects.
    assert installed(f"{scenario}.status") == "0", installed(f"{scenario}.err")
    assert installed(f"{scenario}.err").startswith("SUCCESS: Start successfully.")
    uid = installed("passwd").split(":")[2]
    status = dict(line.split(":\t", 1) for line in installed(f"{scenario}.proc").splitlines())
    assert status["Uid"].split() == [uid] * 4
    gid = installed("passwd").split(":")[3]
    assert status["Gid"].split() == [gid] * 4 and status["Groups"].split() == [gid]
    assert int(status["CapEff"], 16) == 1 << 10  # CAP_NET_BIND_SERVICE
    assert status["NoNewPrivs"] == "1"
    # The hand-off file is gone from the private /tmp, and the daemon's user cannot read
    # the keys it serves.
    # (Other runs on this machine may have left their own entries there.)
    assert not [name for name in installed(f"{scenario}.tmp").split()
                if re.fullmatch(r"kelvane-[0-9a-f]{16}", name)]
    assert installed(f"{scenario}.key-readable") != "0"
    assert installed(f"{scenario}.relay") == page, installed(f"{scenario}.err")
    assert installed(f"{scenario}.stopped") == "yes"


def test_unit_command_line_with_a_broken_configuration_fails_once(installed, unit):
    assert installed("broken.err") == (
        "ABORTED: Failed to read configuration file: /etc/kelvane/config.json.\n"
        "         Error: Invalid quotatine mark (\") in line 3 of file /etc/kelvane/config.json.")
    assert installed("broken.status") == "3"
    assert "3" in unit["RestartPreventExitStatus"][0].split()
