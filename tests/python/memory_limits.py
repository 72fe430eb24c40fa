"""Calls run under an address-space limit, each in a process of its own, for the tests of what
the module does when memory runs out. A test runs a script in a fresh Python child (so that no
worker thread exists when it forks), and the script forks one process per limit."""

import os
import pathlib
import resource
import subprocess
import sys

HERE = str(pathlib.Path(__file__).resolve().parent)


def address_space():
    """The bytes of address space this process uses (VmSize)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def in_forked_process(call):
    """call(limit) in a forked process, whose standard output goes to /dev/null; limit(extra)
    caps the process's address space at `extra` bytes above what it uses then, limit(None) lifts
    the cap. Returns the exit code and the text that call returned (empty if the process died
    first)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)

        def limit(extra):
            hard = resource.getrlimit(resource.RLIMIT_AS)[1]
            soft = hard if extra is None else address_space() + extra
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

        os.write(write_end, call(limit).encode())
        os._exit(0)
    os.close(write_end)
    _, status = os.waitpid(pid, 0)
    text = os.read(read_end, 4096).decode()
    os.close(read_end)
    return os.waitstatus_to_exitcode(status), text


def outcome_of(call):
    """"built" when call() returns, else the name of the exception it raised."""
    try:
        call()
        return "built"
    except Exception as error:  # noqa: BLE001
        return type(error).__name__


def run_script(script, timeout):
    """Runs `script` in a fresh Python child that can import these helpers and conftest; returns
    the lines it wrote to standard error that start with a digit, split into words, and all of
    standard error for the failure messages."""
    child = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r})\n{script}"],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert child.returncode == 0, child.stderr
    rows = [line.split() for line in child.stderr.splitlines() if line[:1].isdigit()]
    return rows, child.stderr
