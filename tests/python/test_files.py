"""KDTree from a node file and a face file: the same tree as from the lists, and its errors."""

import os
import random
import struct
import subprocess
import sys
import textwrap

import pytest

import quorvex
from conftest import LOG_LINE, NOTREE, logged, random_rays, tetrahedron, uv_sphere

# A ray through the inside of the tetrahedron, away from its edges.
THROUGH = ([0.2, 0.2, -1.0], [0.01, 0.02, 1.0])


def run_child(code, *args):
    """Runs `code` in a fresh interpreter with `args` as its sys.argv[1:]."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True, text=True, timeout=120,
    )


def write_mesh(directory, vertices, faces, first_index=0, name="mesh"):
    node = directory / f"{name}.node"
    face = directory / f"{name}.face"
    lines = [f"{len(vertices)} 3 0 0"]
    lines += [f"{i + first_index} {x!r} {y!r} {z!r}" for i, (x, y, z) in enumerate(vertices)]
    node.write_text("\n".join(lines) + "\n", encoding="utf-8")
    lines = [f"{len(faces)} 0"]
    lines += [
        f"{i + first_index} " + " ".join(str(v + first_index) for v in f)
        for i, f in enumerate(faces)
    ]
    face.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return str(node), str(face)


@pytest.mark.parametrize("first_index", [0, 1])
def test_files_give_the_tree_of_the_lists(tmp_path, algorithm, first_index):
    vertices, faces = tetrahedron()
    node, face = write_mesh(tmp_path, vertices, faces, first_index)
    from_files = quorvex.KDTree(node, face, algorithm)
    from_lists = quorvex.KDTree(vertices, faces, algorithm)
    assert [g.vertex_indices() for g in from_files.geometry()] == faces
    assert [g.vertices() for g in from_files.geometry()] == [
        g.vertices() for g in from_lists.geometry()
    ]
    assert len(from_files.getIntersections(*THROUGH)) == 2
    assert from_files.getIntersections(*THROUGH) == from_lists.getIntersections(*THROUGH)


def test_sphere_from_files_answers_every_ray_as_from_lists(tmp_path, algorithm):
    vertices, faces = uv_sphere(16, 24, radius=3.0, center=(1.0, 2.0, 3.0))
    node, face = write_mesh(tmp_path, vertices, faces)
    from_files = quorvex.KDTree(node, face, algorithm)
    from_lists = quorvex.KDTree(vertices, faces, algorithm)
    for origin, ray in random_rays(300, seed=5, low=-4.0, high=8.0):
        assert from_files.getIntersections(origin, ray) == from_lists.getIntersections(origin, ray)


def test_paths_by_keyword_as_str_subclass_and_outside_ascii(tmp_path):
    directory = tmp_path / "maillage été"
    directory.mkdir()
    node, face = write_mesh(directory, *tetrahedron())

    class Path(str):
        pass

    tree = quorvex.KDTree(nodeFilePath=Path(node), faceFilePath=face, algorithm=NOTREE)
    assert tree.countIntersections(*THROUGH) == 2


def test_log_lines_of_the_file_constructor(tmp_path, capfd):
    node, face = write_mesh(tmp_path, *tetrahedron())
    capfd.readouterr()
    quorvex.KDTree(node, face, NOTREE)
    assert logged(capfd) == [
        ("info", "KDTree: Constructing from vertices and faces"),
        ("info", "KDTree: Data fetched from node and face file paths"),
    ]


def test_missing_file_is_a_runtime_error(tmp_path):
    node, face = write_mesh(tmp_path, *tetrahedron())
    missing = str(tmp_path / "absent.face")
    with pytest.raises(RuntimeError) as caught:
        quorvex.KDTree(node, missing, NOTREE)
    assert (
        str(caught.value) == f"TetgenAdapter::getPolyhedralSource(): File {missing} does not exist"
    )


def test_unknown_extension_is_an_index_error(tmp_path):
    node, _ = write_mesh(tmp_path, *tetrahedron())
    other = tmp_path / "mesh.txt"
    other.write_text("4 0\n", encoding="utf-8")
    with pytest.raises(IndexError) as caught:
        quorvex.KDTree(node, str(other), NOTREE)
    assert str(caught.value) == "invalid map<K, T> key"


@pytest.mark.parametrize(
    "make_paths",
    [
        # The part before the NUL names no file: the error is not the missing-file one.
        lambda node, face, root: (str(root / "absent\0.node"), face),
        lambda node, face, root: (node, str(root / "absent\0.face")),
        # The part before the NUL is a real file that a C string would silently read.
        lambda node, face, root: (node + "\0.face", face),
        lambda node, face, root: (node, face + "\0"),
    ],
    ids=["node-path-missing", "face-path-missing", "node-path-existing", "face-path-existing"],
)
def test_nul_in_a_path_is_refused_before_any_file_is_read(tmp_path, capfd, make_paths):
    node, face = write_mesh(tmp_path, *tetrahedron())
    paths = make_paths(node, face, tmp_path)
    capfd.readouterr()
    with pytest.raises(ValueError) as caught:
        quorvex.KDTree(*paths, NOTREE)
    argument = "nodeFilePath" if "\0" in paths[0] else "faceFilePath"
    assert str(caught.value) == f"embedded null character in {argument}"
    assert logged(capfd) == []


# ---- Hostile files: each read in a child interpreter, so that a crash fails only its case ----

LIBRARY_FAILURE = "RuntimeError: The mesh was not read because of an error in Tetgen!"
NO_FACES = "0 0\n"
BINARY_STL_HEADER = b"binary".ljust(80, b" ")
STL_RECORD = bytes(12) + b"".join(
    struct.pack("<3f", *corner) for corner in ((0, 0, 0), (1, 0, 0), (0, 1, 0))
) + bytes(2)

HOSTILE = [
    ("empty node file", {"m.node": b""}, "m.node", "m.face"),
    ("truncated node file", {"m.node": b"4 3 0 0\n0 0 0 0\n1 1 0 0\n"}, "m.node", "m.face"),
    ("node count past int", {"m.node": b"99999999999 3 0 0\n0 0 0 0\n"}, "m.node", "m.face"),
    ("face corner past the nodes", {"m.node": b"3 3 0 0\n0 0 0 0\n1 1 0 0\n2 0 1 0\n",
                                    "m.face": b"1 0\n0 0 1 3\n"}, "m.node", "m.face"),
    ("truncated face file", {"m.node": b"3 3 0 0\n0 0 0 0\n1 1 0 0\n2 0 1 0\n",
                             "m.face": b"2 0\n0 0 1 2\n"}, "m.node", "m.face"),
    ("flat OFF", {"m.off": b"OFF\n4 1 0\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n4 0 1 3 2\n"}, "e.face", "m.off"),
    ("three points", {"m.off": b"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"}, "e.face", "m.off"),
    ("all points equal", {"m.off": b"OFF\n4 0 0\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n"}, "e.face", "m.off"),
    ("truncated OFF", {"m.off": b"OFF\n8 6 0\n0 0 0\n1 0 0\n"}, "e.face", "m.off"),
    ("binary PLY", {"m.ply": b"ply\nformat binary_little_endian 1.0\nelement vertex 4\n"
                    b"property float x\nproperty float y\nproperty float z\nend_header\n"
                    + bytes(48)}, "e.face", "m.ply"),
    ("truncated binary STL", {"m.stl": BINARY_STL_HEADER + struct.pack("<I", 5) + STL_RECORD},
     "e.face", "m.stl"),
    ("triangle count past the records",
     {"m.stl": BINARY_STL_HEADER + struct.pack(">I", 200000000) + STL_RECORD}, "e.face", "m.stl"),
    # Numbers that TetGen's readers would take as other numbers (these as 0, 0, 1 and 1).
    ("node coordinates written by numpy",
     {"m.node": b"3 3 0 0\n" + b"".join(
         b"%d np.float64(%r) np.float64(%r) np.float64(%r)\n" % (i, *map(float, corner))
         for i, corner in enumerate([(0, 0, 0), (1, 0, 0), (0, 1, 0)]))}, "m.node", "m.face"),
    ("OFF vertex line starting with a word",
     {"m.off": b"OFF\n5 0 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\nfoo 0 1\n"}, "e.face", "m.off"),
    ("face corner after a letter", {"m.node": b"3 3 0 0\n0 0 0 0\n1 1 0 0\n2 0 1 0\n",
                                    "m.face": b"1 0\n0 0 1 v2\n"}, "m.node", "m.face"),
    ("text STL coordinate before letters",
     {"m.stl": b"solid s\n" + b"".join(b"vertex %s\n" % corner for corner in (
         b"0 0 0", b"1 0 0", b"0 1 0", b"0 0 0", b"1 0 0", b"0 0 1abc"))}, "e.face", "m.stl"),
]

CHILD = """
    import sys
    import quorvex
    try:
        quorvex.KDTree(sys.argv[1], sys.argv[2])
        print("tree")
    except Exception as error:
        print(type(error).__name__ + ": " + str(error))
"""


@pytest.mark.parametrize("name, files, first, second", HOSTILE, ids=[case[0] for case in HOSTILE])
def test_hostile_file_raises_a_python_error_instead_of_crashing(tmp_path, name, files, first,
                                                                second):
    (tmp_path / "e.face").write_text(NO_FACES)
    (tmp_path / "m.face").write_text(NO_FACES)
    for file_name, content in files.items():
        (tmp_path / file_name).write_bytes(content)
    child = run_child(CHILD, tmp_path / first, tmp_path / second)
    assert child.returncode == 0, child.stderr
    last_line = child.stdout.strip().splitlines()[-1]
    assert last_line.startswith(LIBRARY_FAILURE), last_line


NOT_A_REGULAR_FILE = {
    "directory": lambda path: path.mkdir(),
    "fifo": lambda path: os.mkfifo(path),
    "link to /dev/null": lambda path: path.symlink_to("/dev/null"),
}


@pytest.mark.parametrize("kind", NOT_A_REGULAR_FILE)
@pytest.mark.parametrize("position", ["node", "face"])
def test_a_path_that_is_no_regular_file_is_refused_with_its_name(tmp_path, kind, position):
    # In a child interpreter, so that a FIFO that blocked the read would fail only this case.
    node, face = write_mesh(tmp_path, *tetrahedron())
    special = tmp_path / f"special.{position}"
    NOT_A_REGULAR_FILE[kind](special)
    paths = (special, face) if position == "node" else (node, special)
    child = run_child(CHILD, *paths)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip().splitlines()[-1] == (
        f"RuntimeError: TetgenAdapter::getPolyhedralSource(): File {special} is not a regular file"
    )


# ---- TetGen's console output: silenced without touching the process's descriptors ----

# A load that takes TetGen most of a second: the conversion of a random cloud.
SLOW_CLOUD_POINTS = 60000
# Far shorter than the load, so that the watchdog fires while TetGen works.
WATCHDOG_SECONDS = 0.1


def write_cloud(directory, count):
    rng = random.Random(17)
    lines = [f"OFF\n{count} 0 0"]
    lines += [f"{rng.random()!r} {rng.random()!r} {rng.random()!r}" for _ in range(count)]
    cloud = directory / "cloud.off"
    cloud.write_text("\n".join(lines) + "\n", encoding="utf-8")
    (directory / "e.face").write_text(NO_FACES)
    return directory / "e.face", cloud


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_a_native_thread_writing_during_a_load_keeps_its_output(tmp_path, stream):
    # faulthandler's watchdog is a C thread that writes to the descriptor of its file itself.
    code = f"""
        import faulthandler, sys
        import quorvex
        faulthandler.dump_traceback_later({WATCHDOG_SECONDS}, file=sys.{stream})
        quorvex.KDTree(sys.argv[1], sys.argv[2])
        faulthandler.cancel_dump_traceback_later()
    """
    load_line = textwrap.dedent(code).splitlines().index("quorvex.KDTree(sys.argv[1], sys.argv[2])")
    child = run_child(code, *write_cloud(tmp_path, SLOW_CLOUD_POINTS))
    assert child.returncode == 0, child.stderr
    written = getattr(child, stream)
    assert "Timeout (0:00:00.100000)!" in written
    # The traceback stands in the load: the watchdog wrote while TetGen was working.
    assert f'File "<string>", line {load_line + 1} in <module>' in written


@pytest.mark.parametrize("descriptor", [1, 2])
def test_a_closed_standard_descriptor_stays_closed_after_a_load(tmp_path, descriptor):
    code = """
        import os, sys
        import quorvex
        descriptor = int(sys.argv[3])
        os.close(descriptor)
        quorvex.KDTree(sys.argv[1], sys.argv[2])
        try:
            os.fstat(descriptor)
        except OSError:
            os._exit(0)
        os._exit(3)
    """
    child = run_child(code, *write_cloud(tmp_path, 50), descriptor)
    assert child.returncode == 0, child.stderr


def test_a_load_prints_only_the_log_lines(tmp_path):
    # A fresh interpreter: the logger is made after TetGen has read and converted the file.
    code = """
        import sys
        import quorvex
        quorvex.KDTree(sys.argv[1], sys.argv[2])
    """
    child = run_child(code, *write_cloud(tmp_path, 50))
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    lines = [LOG_LINE.match(line) for line in child.stdout.splitlines()]
    assert all(lines), child.stdout
    assert [(m.group(1), m.group(2)) for m in lines] == [
        ("info", "KDTree: Constructing from vertices and faces"),
        ("info", "KDTree: Data fetched from node and face file paths"),
    ]
