"""A real Jupyter kernel: the tree's log lines reach descriptor 1, which the kernel turns into a
pipe that one of its Python threads drains into the notebook. Queries must never wait for that
thread while holding the interpreter lock, and print() must still reach the notebook."""

import os
import textwrap

import jupyter_client
import pytest

from conftest import tetrahedron

QUERIES = 5000
# The cell takes a few seconds; a kernel that hangs never answers at all.
CELL_TIMEOUT_SECONDS = 240


@pytest.fixture
def kernel(tmp_path, monkeypatch):
    # The kernel's connection file and IPython's profile stay out of the user's directories.
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(tmp_path / "runtime"))
    monkeypatch.setenv("IPYTHONDIR", str(tmp_path / "ipython"))
    # ipykernel leaves descriptor 1 alone under pytest; the kernel must run as in a notebook.
    environment = {k: v for k, v in os.environ.items() if k != "PYTEST_CURRENT_TEST"}
    manager, client = jupyter_client.manager.start_new_kernel(
        kernel_name="python3", startup_timeout=120, env=environment
    )
    yield client
    client.stop_channels()
    manager.shutdown_kernel(now=True)


def run_cell(client, code):
    """Runs `code`, returning the reply's status and what reached the notebook's stdout."""
    printed = []

    def collect(message):
        if message["msg_type"] == "stream" and message["content"]["name"] == "stdout":
            printed.append(message["content"]["text"])

    reply = client.execute_interactive(
        textwrap.dedent(code), timeout=CELL_TIMEOUT_SECONDS, output_hook=collect
    )
    return reply["content"]["status"], "".join(printed)


def test_a_cell_of_many_queries_finishes_and_print_still_reaches_the_notebook(kernel):
    vertices, faces = tetrahedron()
    status, printed = run_cell(
        kernel,
        f"""
        import quorvex
        tree = quorvex.KDTree({vertices!r}, {faces!r})
        counts = [tree.countIntersections([0.2, 0.2, -1.0], [0.0, 0.0, 1.0])
                  for _ in range({QUERIES})]
        points = [tree.getIntersections([0.2, 0.2, -1.0], [0.0, 0.0, 1.0])
                  for _ in range({QUERIES})]
        print("counted", sum(counts), "listed", sum(map(len, points)))
        """,
    )
    assert status == "ok"
    assert f"counted {2 * QUERIES} listed {2 * QUERIES}\n" in printed
    # The log lines came through the drain as well.
    assert printed.count("KDTree: Intersections counted: 2") == QUERIES

    status, printed = run_cell(kernel, 'print("a later cell")')
    assert (status, printed) == ("ok", "a later cell\n")
