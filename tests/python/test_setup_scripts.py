"""The Debian package step of the set-up, run against stand-ins for dpkg, apt-get, id and sudo."""

import os
import pathlib
import shutil
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "install_debian_packages.sh"


def stub(directory, name, body):
    path = directory / name
    path.write_text("#!/bin/bash\n" + body + "\n")
    path.chmod(0o755)


@pytest.fixture
def machine(tmp_path):
    """A PATH with only what the script needs: the tools it uses, and stand-ins that log."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("grep", "env", "bash"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    log = tmp_path / "calls"
    # Nothing is installed; every apt-get and sudo call is written down.
    stub(bin_dir, "dpkg-query", "exit 1")
    stub(bin_dir, "apt-get", f'echo "apt-get DEBIAN_FRONTEND=$DEBIAN_FRONTEND $*" >> {log}')

    def run(uid, with_sudo):
        stub(bin_dir, "id", f"echo {uid}")
        if with_sudo:
            # sudo clears the environment, as the real one does by default.
            stub(bin_dir, "sudo", f'echo "sudo $*" >> {log}; env -u DEBIAN_FRONTEND "$@"')
        environment = {"PATH": str(bin_dir), "DEBIAN_FRONTEND": "readline"}
        result = subprocess.run(
            [str(bin_dir / "bash"), str(SCRIPT), "libfoo-dev", "libbar-dev"],
            env=environment,
            capture_output=True,
            text=True,
        )
        calls = log.read_text().splitlines() if log.exists() else []
        return result, calls

    return run


def test_without_root_or_sudo_it_names_the_missing_packages(machine):
    result, calls = machine(uid=1000, with_sudo=False)
    assert result.returncode == 1
    assert "libfoo-dev libbar-dev" in result.stderr
    assert "root or sudo" in result.stderr
    assert "command not found" not in result.stderr
    assert calls == []


@pytest.mark.parametrize(
    "uid, with_sudo, prefix",
    [(0, False, []), (1000, True, ["sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq"])],
    ids=["root", "sudo"],
)
def test_lists_are_updated_then_the_packages_installed_noninteractively(
    machine, uid, with_sudo, prefix
):
    result, calls = machine(uid=uid, with_sudo=with_sudo)
    assert result.returncode == 0, result.stderr
    apt_calls = [call for call in calls if call.startswith("apt-get")]
    assert apt_calls == [
        "apt-get DEBIAN_FRONTEND=noninteractive update -qq",
        "apt-get DEBIAN_FRONTEND=noninteractive install -y -qq libfoo-dev libbar-dev",
    ]
    assert [call for call in calls if call.startswith("sudo")][: len(prefix)] == prefix
