"""KDTree from a node file and a face file: the same tree as from the lists, and its errors."""

import pytest

import quorvex
from conftest import NOTREE, logged, random_rays, tetrahedron, uv_sphere

# A ray through the inside of the tetrahedron, away from its edges.
THROUGH = ([0.2, 0.2, -1.0], [0.01, 0.02, 1.0])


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
