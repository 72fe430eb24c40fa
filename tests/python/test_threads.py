"""Python threads and the interpreter lock: the core runs without it, so Python threads share a
tree, a thread that drains the log never waits for a query, and loads on threads keep the log."""

import contextlib
import io
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import quorvex
from conftest import ALGORITHMS, NOTREE, combined_mesh, random_rays, tetrahedron

# The algorithms whose trees have split planes to walk.
SPLITTING = [algorithm for algorithm in ALGORITHMS if algorithm is not NOTREE]

SPLIT_LINE = re.compile(r"^SplitNode ID:  (\d+), Depth: (\d+), Plane: \(\S+, [XYZ]\)$")
CHILDREN_LINE = re.compile(r"^Children; Lesser: (\d+|None); Greater: (\d+|None)$")
LEAF_LINE = re.compile(r"^LeafNode ID: (\d+), Depth: (\d+)$")


def depth(node_id):
    return (node_id + 1).bit_length() - 1


def parse_dump(text):
    """The node ids of a text dump, checked line by line: each node's own line, depth first,
    and after a split node's line the ids of its built children, which follow in that order."""
    if text == "KDTree rootNode is empty!":
        return []
    assert text.endswith("\n"), text
    lines = text[:-1].split("\n")
    ids = []

    def node(expected_id, position):
        leaf = LEAF_LINE.match(lines[position])
        split = SPLIT_LINE.match(lines[position])
        match = leaf or split
        assert match and int(match[1]) == expected_id, lines[position]
        assert int(match[2]) == depth(expected_id), lines[position]
        ids.append(expected_id)
        if leaf:
            return position + 1
        children = CHILDREN_LINE.match(lines[position + 1])
        assert children, lines[position + 1]
        position += 2
        for index, child in enumerate(children.groups()):
            if child != "None":
                assert int(child) == 2 * expected_id + 1 + index
                position = node(int(child), position)
        return position

    assert node(0, 0) == len(lines)
    return ids


def plane_pairs(iterator):
    return [
        (p.axisCoordinate, p.orientation.value, tuple(b.minPoint), tuple(b.maxPoint))
        for p, b in iterator
    ]


def run_together(*tasks):
    """Runs each task on its own thread, all released at once; re-raises the first failure."""
    barrier = threading.Barrier(len(tasks))
    failures = []

    def run(task):
        barrier.wait()
        try:
            task()
        except BaseException as failure:  # noqa: BLE001 - handed to the test's thread
            failures.append(failure)

    threads = [threading.Thread(target=run, args=(task,)) for task in tasks]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def test_threads_query_dump_and_walk_one_lazy_tree(algorithm):
    vertices, faces = combined_mesh()
    rays = random_rays(300, seed=5)
    reference = quorvex.KDTree(vertices, faces, algorithm).prebuildTree()
    expected = [reference.getIntersections(o, r) for o, r in rays]
    expected_planes = plane_pairs(reference.planes())
    expected_ids = parse_dump(str(reference))

    tree = quorvex.KDTree(vertices, faces, algorithm)
    walks, dumps = [], []

    def query(offset):
        for k in range(len(rays)):
            index = (k + offset) % len(rays)
            origin, ray = rays[index]
            assert tree.getIntersections(origin, ray) == expected[index]
            assert tree.countIntersections(origin, ray) == len(expected[index])

    def dump_and_walk():
        for _ in range(20):
            dumps.append(str(tree))
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                tree.printTree()
            dumps.append(printed.getvalue()[:-1])
        walks.append(plane_pairs(tree.planes()))

    run_together(*(lambda k=k: query(37 * k) for k in range(8)), dump_and_walk)
    assert walks == [expected_planes]
    for dump in dumps:
        assert set(parse_dump(dump)) <= set(expected_ids)
    # Whichever thread built what, the tree is the one a single thread builds.
    assert parse_dump(str(tree)) == expected_ids


@pytest.mark.parametrize("algorithm", SPLITTING, ids=lambda algorithm: algorithm.name)
def test_threads_sharing_one_plane_iterator_get_each_plane_once(algorithm):
    vertices, faces = combined_mesh()
    expected = plane_pairs(quorvex.KDTree(vertices, faces, algorithm).planes())
    shared = quorvex.KDTree(vertices, faces, algorithm).planes()
    taken = [[] for _ in range(4)]

    def take(share):
        share.extend(plane_pairs(shared))

    run_together(*(lambda share=share: take(share) for share in taken))
    assert sorted(pair for share in taken for pair in share) == sorted(expected)
    with pytest.raises(StopIteration):
        next(shared)


def run_child(code, timeout=120):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout,
    )


def test_a_python_thread_draining_the_log_never_waits_for_a_query():
    # Descriptor 1 is a small pipe that only a Python thread drains, as a notebook kernel's is:
    # a query that wrote its log lines while holding the interpreter lock would wait for the
    # drain, and the drain for the lock.
    vertices, faces = tetrahedron()
    code = f"""
        import fcntl, os, threading
        import quorvex

        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        terminal = os.dup(1)
        os.dup2(write_end, 1)
        os.close(write_end)
        drained = []

        def drain():
            while chunk := os.read(read_end, 65536):
                drained.append(chunk)

        drainer = threading.Thread(target=drain)
        drainer.start()
        tree = quorvex.KDTree({vertices!r}, {faces!r})
        for _ in range(2000):
            tree.countIntersections([0.2, 0.2, -1.0], [0.0, 0.0, 1.0])
            tree.getIntersections([0.2, 0.2, -1.0], [0.0, 0.0, 1.0])
        os.dup2(terminal, 1)
        drainer.join()
        lines = b"".join(drained).decode().splitlines()
        print(len(lines), "log lines drained")
    """
    child = run_child(code, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"{1 + 2000 * 3} log lines drained\n"


def test_a_tree_made_on_one_thread_while_another_loads_a_file_logs_to_the_console(tmp_path):
    # The first line logged makes the logger, which keeps the C stdout stream it finds; while a
    # load on another thread has that stream swapped for TetGen's silence, it must still find
    # the real one.
    points = 30000
    cloud = tmp_path / "cloud.off"
    cloud.write_text(
        f"OFF\n{points} 0 0\n"
        + "".join(f"{(i * 0.618) % 1!r} {(i * 0.414) % 1!r} {(i * 0.732) % 1!r}\n"
                  for i in range(points))
    )
    (tmp_path / "e.face").write_text("0 0\n")
    code = f"""
        import ctypes, threading
        import quorvex

        stdout = ctypes.c_void_p.in_dll(ctypes.CDLL(None), "stdout")
        console = stdout.value
        loader = threading.Thread(
            target=quorvex.KDTree, args=({str(tmp_path / "e.face")!r}, {str(cloud)!r}))
        loader.start()
        while stdout.value == console and loader.is_alive():
            pass
        swapped = stdout.value != console
        quorvex.KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], quorvex.PlaneSelectionAlgorithm.NOTREE)
        loader.join()
        print("made while stdout was swapped:", swapped, flush=True)
    """
    child = run_child(code)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines[-1] == "made while stdout was swapped: True"
    messages = [line.split("] ", 3)[-1] for line in lines[:-1]]
    assert messages.count("KDTree: Constructing from vertices and faces") == 2
    assert messages.count("KDTree: Data fetched from node and face file paths") == 1
