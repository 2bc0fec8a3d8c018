"""The commands' set-up (scripts/): what a fresh machine would make them do, through their own functions
and fake system commands, and a second run of the main command with the network cut."""

import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

from support import ROOT

# Real tools the functions call, linked into the fake PATH beside the fakes.
TOOLS = ("awk", "cat", "env", "grep", "mktemp", "rm", "sort", "tail", "tr")


@pytest.fixture
def fake_path(tmp_path):
    """A PATH of its own: the real TOOLS and the fakes that `add(name, script)` writes."""
    folder = tmp_path / "bin"
    folder.mkdir()
    for tool in TOOLS:
        (folder / tool).symlink_to(shutil.which(tool))

    def add(name, script="exit 0"):
        path = folder / name
        path.write_text("#!/bin/sh\n" + textwrap.dedent(script))
        path.chmod(0o755)
        return path

    add.folder = folder
    return add


def run_function(call, *, path, env=None):
    """Runs `call` in bash after sourcing the scripts that only define functions, with only `path` on PATH."""
    sourced = " ".join(f'. "$0/scripts/{name}";' for name in ("steps.sh", "apt_source.sh", "toolchain.sh",
                                                              "python.sh"))
    return subprocess.run([shutil.which("bash"), "-c", f"set -euo pipefail; {sourced} {call}", ROOT],
                          env={"PATH": str(path), **(env or {})}, capture_output=True, text=True)


def enable_non_free(apt, fake_path):
    """enable_non_free with apt/sources.list and apt/sources.list.d, for the release bookworm."""
    return run_function(f'enable_non_free "{apt}/sources.list" "{apt}/sources.list.d/" bookworm',
                        path=fake_path.folder)


DEBIAN_12_DEB822 = """\
Types: deb
# the snapshot this image was made from
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /etc/apt/keyrings/mirror.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /etc/apt/keyrings/mirror.gpg
"""

DEBIAN_12_ONE_LINE = """\
# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 NETINST]/ bookworm main

deb http://mirror.example/debian/ bookworm main non-free-firmware
deb-src http://mirror.example/debian/ bookworm main non-free-firmware

deb http://mirror.example/debian-security bookworm-security main non-free-firmware
deb-src http://mirror.example/debian-security bookworm-security main non-free-firmware

# bookworm-updates, to get updates before a point release is made;
deb http://mirror.example/debian/ bookworm-updates main non-free-firmware
"""


# The machine's apt sources (sources.list.d/debian.sources, sources.list) and the entry derived from them.
@pytest.mark.parametrize(("deb822", "one_line", "written", "entry"), [
    pytest.param(DEBIAN_12_DEB822, None, "keldrin-non-free.sources", """\
        Types: deb
        URIs: http://mirror.example/debian
        Suites: bookworm bookworm-updates
        Components: contrib non-free
        Signed-By: /etc/apt/keyrings/mirror.gpg

        Types: deb
        URIs: http://mirror.example/debian-security
        Suites: bookworm-security
        Components: contrib non-free
        Signed-By: /etc/apt/keyrings/mirror.gpg
        """, id="deb822"),
    pytest.param("""\
        Types: deb deb-src
        URIs: http://mirror.example/debian
        Suites: bookworm
        Components: main non-free-firmware
        Signed-By:
         -----BEGIN PGP PUBLIC KEY BLOCK-----
         .
         mDMEY865UxYJKwYBBAHaRw8BAQdAd7Z0srwuhlB6JKFkcf4HU4SSS/xcRfwEQWzr
         -----END PGP PUBLIC KEY BLOCK-----

        Enabled: no
        Types: deb
        URIs: http://mirror.example/debian
        Suites: bookworm-backports
        Components: main

        Types: deb
        URIs: https://repository.example/apt
        Suites: stable
        Components: main
        """, None, "keldrin-non-free.sources", """\
        Types: deb
        URIs: http://mirror.example/debian
        Suites: bookworm
        Components: contrib non-free
        Signed-By:
         -----BEGIN PGP PUBLIC KEY BLOCK-----
         .
         mDMEY865UxYJKwYBBAHaRw8BAQdAd7Z0srwuhlB6JKFkcf4HU4SSS/xcRfwEQWzr
         -----END PGP PUBLIC KEY BLOCK-----
        """, id="deb822-with-sources-disabled-and-others"),
    pytest.param(None, DEBIAN_12_ONE_LINE, "keldrin-non-free.list", """\
        deb http://mirror.example/debian/ bookworm contrib non-free
        deb http://mirror.example/debian-security bookworm-security contrib non-free
        deb http://mirror.example/debian/ bookworm-updates contrib non-free
        """, id="one-line"),
    pytest.param(None, """\
        deb [signed-by=/etc/apt/keyrings/mirror.gpg] http://mirror.example/debian bookworm main
        deb [ arch=amd64 trusted=no ] http://mirror.example/debian-security bookworm-security main
        deb [arch=amd64] http://mirror.example/debian bookworm-updates main contrib
        """, "keldrin-non-free.list", """\
        deb [signed-by=/etc/apt/keyrings/mirror.gpg] http://mirror.example/debian bookworm contrib non-free
        deb [ arch=amd64 trusted=no ] http://mirror.example/debian-security bookworm-security contrib non-free
        deb [arch=amd64] http://mirror.example/debian bookworm-updates contrib non-free
        """, id="one-line-with-options"),
    pytest.param(None, """\
        deb http://mirror.example/debian bookworm main
        deb http://mirror.example/debian bookworm contrib
        deb [signed-by=/etc/apt/keyrings/repository.gpg] https://repository.example/apt tools-bookworm main
        """, "keldrin-non-free.list", """\
        deb http://mirror.example/debian bookworm contrib non-free
        """, id="one-line-once-each-and-only-the-release"),
    pytest.param("Types: deb-src\nURIs: http://mirror.example/debian\nSuites: bookworm\nComponents: main\n",
                 "deb http://mirror.example/debian bookworm main\n", "keldrin-non-free.list",
                 "deb http://mirror.example/debian bookworm contrib non-free\n",
                 id="one-line-where-deb822-has-no-entry"),
])
def test_non_free_source_is_derived_from_the_machine_s_own(tmp_path, fake_path, deb822, one_line, written,
                                                             entry):
    parts = tmp_path / "sources.list.d"
    parts.mkdir()
    if deb822 is not None:
        (parts / "debian.sources").write_text(textwrap.dedent(deb822))
    if one_line is not None:
        (tmp_path / "sources.list").write_text(textwrap.dedent(one_line))
    process = enable_non_free(tmp_path, fake_path)
    assert process.returncode == 0, process.stderr
    derived = {path.name: path.read_text() for path in parts.glob("keldrin-*")}
    assert derived == {written: textwrap.dedent(entry)}


def test_non_free_source_is_written_once(tmp_path, fake_path):
    parts = tmp_path / "sources.list.d"
    parts.mkdir()
    (parts / "debian.sources").write_text(DEBIAN_12_DEB822)
    (parts / "keldrin-non-free.list").write_text("kept\n")
    process = enable_non_free(tmp_path, fake_path)
    assert process.returncode == 0, process.stderr
    assert sorted(path.name for path in parts.iterdir()) == ["debian.sources", "keldrin-non-free.list"]


def test_non_free_source_needs_a_debian_entry(tmp_path, fake_path):
    (tmp_path / "sources.list.d").mkdir()
    (tmp_path / "sources.list").write_text("deb https://repository.example/apt stable main\n")
    process = enable_non_free(tmp_path, fake_path)
    assert (process.returncode != 0, process.stderr) == (
        True, "keldrin: found no Debian apt source of bookworm to derive the contrib non-free entry from\n")


def machine_release():
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip('"')
    pytest.skip("this machine does not name its release")


# Installed Debian packages, commands on PATH and the user id, and what apt-get is asked (None: nothing)
# or the message instead.
@pytest.mark.parametrize(("installed", "commands", "uid", "asked", "message"), [
    pytest.param(["nvidia-cuda-toolkit", "nvidia-cuda-dev", "g++-11"], ["cmake", "make", "g++"], 0, None, "",
                 id="nothing-missing"),
    pytest.param(["nvidia-cuda-toolkit", "nvidia-cuda-dev", "g++-11"], ["make", "g++"], 0,
                 "update\ninstall -y --no-install-recommends cmake\n",
                 "keldrin: installing cmake from Debian (about 2 GB with the CUDA toolkit, once)\n",
                 id="no-cmake"),
    pytest.param([], ["cmake", "make"], 0,
                 "update\ninstall -y --no-install-recommends nvidia-cuda-toolkit nvidia-cuda-dev g++-11 g++\n",
                 "keldrin: installing nvidia-cuda-toolkit nvidia-cuda-dev g++-11 g++ from Debian (about 2 GB "
                 "with the CUDA toolkit, once)\n", id="fresh-machine-without-g++"),
    pytest.param(["nvidia-cuda-toolkit", "nvidia-cuda-dev", "g++-11"], ["g++"], 1000, None,
                 "keldrin: missing packages cmake make; run as root or install them first\n", id="not-root"),
])
def test_installs_what_is_missing(tmp_path, fake_path, installed, commands, uid, asked, message):
    release = machine_release()
    parts = tmp_path / "sources.list.d"
    parts.mkdir()
    (parts / "debian.sources").write_text(f"Types: deb\nURIs: http://mirror.example/debian\nSuites: {release}\n"
                                          "Components: main\n")
    (tmp_path / "installed").write_text("".join(package + "\n" for package in installed))
    fake_path("dpkg-query", f"""\
        for package; do :; done
        grep -qx "$package" {tmp_path}/installed && printf 'install ok installed'
        """)
    fake_path("apt-get", f'echo "$*" >> {tmp_path}/apt-get.log\n')
    fake_path("apt-config", f"echo \"sources='{tmp_path}/sources.list'\"; echo \"parts='{parts}/'\"\n")
    fake_path("id", f"echo {uid}\n")
    for command in commands:
        fake_path(command)
    process = run_function("need_packages", path=fake_path.folder)
    assert (process.returncode == 0, process.stderr) == (uid == 0, message)
    log = tmp_path / "apt-get.log"
    assert (log.read_text() if log.exists() else None) == asked
    assert (parts / "keldrin-non-free.sources").exists() == (asked is not None)


NO_PYTHON = "keldrin: no CPython 3.12 (Debian 12 ships 3.11): set PYTHON to one, or install it with pyenv\n"
REFUSED = "keldrin: PYTHON ({given}) is not CPython 3.12\n"


# PYTHON (True/False: whether it passes as CPython 3.12, or None), pyenv's versions (version: passes),
# python3.12 on PATH (passes, or None), and which is taken ("given", "path", "pyenv VERSION") or the message.
@pytest.mark.parametrize(("given", "pyenv", "on_path", "taken"), [
    pytest.param(True, {"3.12.1": True}, True, "given", id="PYTHON-first"),
    pytest.param(False, {"3.12.1": True}, True, REFUSED, id="PYTHON-refused"),
    pytest.param(None, {"3.11.7": True, "3.12.9": True, "3.12.10": True}, True, "pyenv 3.12.10",
                 id="pyenv-newest-3.12"),
    pytest.param(None, {"3.11.7": True}, True, "path", id="PATH-when-pyenv-has-none"),
    pytest.param(None, {"3.12.1": False}, True, "path", id="PATH-when-pyenv-s-fails"),
    pytest.param(None, None, True, "path", id="PATH-without-pyenv"),
    pytest.param(None, None, False, NO_PYTHON, id="PATH-s-fails"),
    pytest.param(None, {"3.11.7": True}, None, NO_PYTHON, id="none"),
])
def test_finds_cpython_3_12(tmp_path, fake_path, given, pyenv, on_path, taken):
    def interpreter(path, passes):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\nexit %d\n" % (0 if passes else 1))
        path.chmod(0o755)
        return str(path)

    candidates = {}
    if given is not None:
        candidates["given"] = interpreter(tmp_path / "given" / "python", given)
    if pyenv is not None:
        fake_path("pyenv", f'[ "$1" = root ] && echo {tmp_path}/pyenv\n')
        for version, passes in pyenv.items():
            candidates[f"pyenv {version}"] = interpreter(tmp_path / f"pyenv/versions/{version}/bin/python3.12",
                                                         passes)
    if on_path is not None:
        candidates["path"] = interpreter(fake_path.folder / "python3.12", on_path)
    process = run_function("find_python", path=fake_path.folder,
                           env={"PYTHON": candidates["given"]} if "given" in candidates else {})
    if taken in candidates:
        assert (process.returncode, process.stdout, process.stderr) == (0, candidates[taken] + "\n", "")
    else:
        message = taken.format(**candidates)
        assert (process.returncode != 0, process.stdout, process.stderr) == (True, "", message)


def object_files():
    return {path: path.stat().st_mtime_ns for path in (ROOT / "build").glob("*/**/*.o")}


@pytest.mark.parametrize(("args", "returncode", "first_line"), [
    pytest.param([], 1, "keldrin.CudaError: no CUDA-capable device is detected", id="installed-module"),
    pytest.param(["--standin"], 0, "CUDA devices: 2", id="standin"),
])
def test_second_example_run_needs_no_network_and_rebuilds_nothing(args, returncode, first_line):
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot cut this process off the network (unshare --net)")
    command = ["bash", str(ROOT / "scripts" / "example.sh"), *args]
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("KELDRIN_", "PYTHON"))}
    subprocess.run(command, env=environment, capture_output=True, check=returncode == 0)
    built = object_files()
    second = subprocess.run(["unshare", "--net", *command], env=environment, capture_output=True, text=True,
                            timeout=30)
    assert (second.returncode, (second.stdout or second.stderr).splitlines()[0]) == (returncode, first_line), \
        second.stderr
    assert object_files() == built
