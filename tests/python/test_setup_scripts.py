"""The set-up scripts, run against stand-ins: the Debian package step (dpkg, apt-get, id and
sudo), and what setup.sh and example.sh announce and build."""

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


# ---- The set-up as a user sees it: a line before each long step, and only what is needed ----


@pytest.fixture
def checkout(tmp_path):
    """A copy of the scripts in a checkout of their own, with stand-ins for every tool that the
    set-up runs: each writes its arguments down and does nothing else."""
    root = tmp_path / "checkout"
    shutil.copytree(SCRIPT.parent, root / "scripts")
    shutil.copy(SCRIPT.parents[1] / "requirements.txt", root)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "cmp", "cp", "dirname", "env", "grep", "nproc", "rm"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    log = tmp_path / "calls"
    stub(bin_dir, "dpkg-query", "echo 'install ok installed'")
    stub(bin_dir, "cmake", f'echo "cmake $*" >> {log}')
    # One stand-in serves as CPython 3.12 on PATH, as the environment's interpreter and as the
    # example programs.
    stub(bin_dir, "python3.12", f'echo "python $*" >> {log}')
    stub(bin_dir, "ray_query", f'echo "ray_query" >> {log}')
    (root / ".venv" / "bin").mkdir(parents=True)
    os.symlink(bin_dir / "python3.12", root / ".venv" / "bin" / "python")
    (root / "build" / "release").mkdir(parents=True)
    os.symlink(bin_dir / "ray_query", root / "build" / "release" / "ray_query")

    def run(script, *arguments):
        if log.exists():
            log.unlink()
        result = subprocess.run(
            [str(bin_dir / "bash"), str(root / "scripts" / script), *arguments],
            env={"PATH": str(bin_dir), "HOME": str(tmp_path)},
            capture_output=True,
            text=True,
        )
        assert result.returncode == 0, result.stderr
        return result.stdout.splitlines(), log.read_text().splitlines()

    return run


def test_setup_announces_each_long_step_and_builds_everything(checkout):
    lines, calls = checkout("setup.sh")
    assert lines == [
        "setup: installing the pinned Python tooling into .venv",
        "setup: configuring the C++ build in build/release",
        "setup: building the C++ core, its tests, the examples and the benchmarks",
        "setup: building the quorvex module and installing it into .venv",
    ]
    builds = [call for call in calls if call.startswith("cmake --build")]
    assert len(builds) == 1 and "--target" not in builds[0]
    # The tooling is installed once; a second run skips it.
    lines, _ = checkout("setup.sh")
    assert "setup: installing the pinned Python tooling into .venv" not in lines


def test_example_builds_only_the_example_then_runs_it(checkout):
    lines, calls = checkout("example.sh")
    assert "setup: building the C++ core and the example" in lines
    builds = [call for call in calls if call.startswith("cmake --build")]
    assert len(builds) == 1 and builds[0].endswith("--target ray_query")
    assert calls[-2] == "ray_query"
    assert calls[-1].startswith("python ") and calls[-1].endswith("/examples/ray_query.py")
