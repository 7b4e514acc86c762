"""Run modes, exit statuses and the exact bytes of banner, usage and option
errors."""

import os
import shutil
import subprocess

import pytest

from conftest import BANNER, KELVANE, run, write_config

COLOUR_BANNER = (b"\n\x1b[38;5;13;1mKelvane \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build "
                 b"\x1b[38;5;33m6137\x1b[0m)\n")


def expected_usage(exec_dir):
    cmd = "\x1b[0;34;1mkelvane\x1b[0m"

    def tok(name, arg=""):
        t = f"\x1b[31m{name}\x1b[0m"
        return t + (f"\x1b[38;5;28m=\x1b[0m<\x1b[35m{arg}\x1b[0m>" if arg else "")

    cfg, mono, fg, pid, dmn = (tok("--config", "CONFIG_FILE"), tok("--mono"), tok("--foreground"),
                               tok("--show-pid"), tok("--daemon"))
    show, pw, hlp, ver = tok("--showcfg"), tok("--passphrase"), tok("--help"), tok("--version")
    para = ("     Specify a configuration file. By default, it uses the following files in order:\n"
            f"      - \x1b[38;5;27m{exec_dir}/kelvane.json\x1b[0m\n"
            "        (directory where the command is located)\n"
            "      - \x1b[38;5;27m~/kelvane.json\x1b[0m\n"
            "      - \x1b[38;5;27m/etc/kelvane/config.json\x1b[0m\n\n")
    text = ("\x1b[1mUsage:\x1b[0m\n\n"
            f"\x1b[1m1. {cmd} {cfg} [{mono}] [{fg}] [{pid}] [{dmn}]\n\n"
            "   Run as daemon service.\n\n"
            f"   {cfg}\n{para}"
            f"   {fg}\n     Running in the foreground, don't create fork process.\n\n"
            f"   {pid}\n     Display process ID.\n\n"
            f"   {mono}\n     Disable to colorize the output.\n\n"
            f"   {dmn}\n     Create fork process with configured user and group (internal used).\n\n"
            f"\x1b[1m2. {cmd} {show} [{cfg}] [{pw}] [{mono}]\n\n"
            "   Display current configuration.\n\n"
            f"   {show}\n     Show current configuration.\n\n"
            f"   {cfg}\n{para}"
            f"   {pw}\n     Whether to display pass phrase when displaying configuration.\n\n"
            f"   {mono}\n     Disable to colorize the output.\n\n"
            f"\x1b[1m3. {cmd} {hlp}\n\n"
            "   Display usage.\n\n"
            f"   {hlp}\n     Display the usage.\n\n"
            f"\x1b[1m4. {cmd} {ver} [{mono}]\n\n"
            "   Display version information.\n\n"
            f"   {ver}\n      Display version information.\n\n"
            f"   {mono}\n     Disable to colorize the output.\n\n")
    return text.encode()


@pytest.mark.parametrize("args,stdout", [
    (["--version", "--mono"], BANNER + b"\n\n"),
    (["-version", "-mono"], BANNER + b"\n\n"),
    (["--version"], COLOUR_BANNER + b"\n\n"),
    (["--version=true", "--mono=1"], BANNER + b"\n\n"),
])
def test_version_prints_banner_and_two_newlines(args, stdout):
    r = run(args)
    assert (r.returncode, r.stdout, r.stderr) == (0, stdout, b"")


def test_help_keeps_colours_even_with_mono():
    exec_dir = os.path.dirname(os.path.abspath(KELVANE))
    r = run(["--help", "--mono"])
    assert r.returncode == 0
    assert r.stdout == BANNER + b"\n" + expected_usage(exec_dir) + b"\n"


def test_help_through_path_shows_the_resolved_directory(tmp_path):
    bindir = tmp_path / "100%s dir"
    bindir.mkdir()
    shutil.copy(KELVANE, bindir / "kelvane")
    env = dict(os.environ, PATH=f"{bindir}:/usr/bin:/bin")
    r = subprocess.run(["kelvane", "--help", "--mono"], env=env, capture_output=True,
                       timeout=20, stdin=subprocess.DEVNULL)
    assert r.returncode == 0
    assert r.stdout == BANNER + b"\n" + expected_usage(str(bindir)) + b"\n"


def test_help_without_locatable_executable_shows_the_fallback(tmp_path):
    env = dict(os.environ, PATH="/nonexistent")
    r = subprocess.run(["kelvane-not-on-path", "--help", "--mono"], executable=KELVANE, env=env,
                       capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
    assert r.returncode == 0
    fallback = (b"      - \x1b[38;5;27mkelvane.json\x1b[0m in the directory where the command "
                b"is located\n")
    assert r.stdout.count(fallback) == 2
    assert b"(directory where the command is located)" not in r.stdout


@pytest.mark.parametrize("args", [
    ["--help", "--version"],
    ["--foreground", "--daemon"],
    ["--showcfg", "--version", "--help"],
    ["-daemon", "-showcfg"],
])
def test_two_modes_are_refused_without_banner(args):
    r = run(args + ["--mono"])
    assert r.returncode == 1
    assert r.stdout == b"\n"
    assert r.stderr == (b"ABORTED: Option --foreground, --daemon, --showcfg, --help, and "
                        b"--version are mutually exclusive.\n")


def test_mutually_exclusive_line_in_colour():
    r = run(["--help", "--version"])
    assert r.returncode == 1
    assert r.stderr == (b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mOption --foreground, --daemon, "
                        b"--showcfg, --help, and --version are mutually exclusive.\x1b[0m\n")


@pytest.mark.parametrize("args,message", [
    (["--nope"], b"flag provided but not defined: -nope\n"),
    (["--vers"], b"flag provided but not defined: -vers\n"),
    (["--config"], b"flag needs an argument: -config\n"),
    (["--mono=maybe"], b"invalid boolean value \"maybe\" for -mono: parse error\n"),
])
def test_bad_option_prints_error_and_listing_with_status_2(args, message):
    r = run(args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.startswith(message + b"Usage of kelvane:\n")
    assert b"-config string\n    \tSpecify a configuration file.\n" in r.stderr


@pytest.mark.parametrize("flag", ["-h", "--h"])
def test_h_prints_listing_with_status_0(flag):
    r = run([flag])
    assert r.returncode == 0
    assert r.stderr.startswith(b"Usage of kelvane:\n")
    assert b"-show-pid\n    \tShow process ID.\n" in r.stderr


def test_daemon_without_config_reads_found_file_then_requires_option(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    write_config(home / "kelvane.json", [])
    env = dict(os.environ, HOME=str(home))
    r = run(["--daemon", "--mono"], env=env)
    assert r.returncode == 1
    assert r.stdout == b"\n\n"  # no banner in daemon mode; "\n" after the abort line
    assert r.stderr == b"ABORTED: The --config option is required.\n"


def test_non_option_word_ends_options_and_selects_launch(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), PATH="/nonexistent")
    # "--help" after a plain word is not an option: the run searches for a
    # configuration like the launch mode does.
    r = subprocess.run(["kelvane", "word", "--help"], executable=KELVANE, env=env,
                       capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
    if os.path.exists("/etc/kelvane/config.json"):
        pytest.skip("/etc/kelvane/config.json exists on this machine")
    assert r.returncode == 2
    assert r.stdout == COLOUR_BANNER + b"\n\n"
    assert r.stderr.endswith(b"Cannot find configuration file.\x1b[0m\n")
