"""KDTree through Python: queries against the brute-force oracle, dump, builds and iterators."""

import gc
import hashlib
import io
import math
import re
import sys
import textwrap

import pytest

import quorvex
from conftest import (
    NOTREE,
    PLACEMENTS,
    T_JUNCTION_BOXES,
    TRIANGLE_FACES,
    TRIANGLE_VERTICES,
    brute_force_intersections,
    combined_mesh,
    cube_grid,
    grid_rays,
    icosphere,
    logged,
    t_junction_box,
    t_junction_rays,
    triangle_soup,
    uv_sphere,
)
from memory_limits import run_script

Algorithm = quorvex.PlaneSelectionAlgorithm
DOWN = ([0.25, 0.25, 1.0], [0.0, 0.0, -1.0])


# ---- Queries ----


def test_tree_without_faces(algorithm):
    tree = quorvex.KDTree([], [], algorithm)
    assert tree.countIntersections([0, 0, 0], [1, 0, 0]) == 0
    assert tree.getIntersections([0, 0, 0], [1, 0, 0]) == []
    assert list(tree.planes()) == []
    assert list(tree.geometry()) == []


def test_one_triangle(algorithm):
    tree = quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, algorithm)
    assert str(tree) == "KDTree rootNode is empty!"
    assert tree.getIntersections(*DOWN) == [[0.25, 0.25, 0.0]]
    count = tree.countIntersections(*DOWN)
    assert count == 1 and type(count) is int
    assert str(tree) == "LeafNode ID: 0, Depth: 0\n"


def test_every_algorithm_agrees_with_the_brute_force_oracle(algorithm, cross_check_case):
    vertices, faces, rays, expected = cross_check_case
    tree = quorvex.KDTree(vertices, faces, algorithm)
    hits = 0
    for (origin, ray), points in zip(rays, expected):
        found = tree.getIntersections(origin, ray)
        # The oracle repeats the library's arithmetic operation for operation: bit for bit.
        assert found == points, (origin, ray)
        assert tree.countIntersections(origin, ray) == len(found)
        assert found == sorted(found)
        hits += len(found)
    # The rays meet the mesh often enough for the check to mean something.
    assert hits > len(rays) // 2


def test_every_algorithm_finds_exactly_the_points_of_notree(algorithm, cross_check_case):
    # The leaf test of one object with one ray gives the same point bit for bit, so any tree
    # must report exactly what the single NOTREE leaf reports.
    vertices, faces, rays, _ = cross_check_case
    reference = quorvex.KDTree(vertices, faces, NOTREE)
    tree = quorvex.KDTree(vertices, faces, algorithm).prebuildTree()
    for origin, ray in rays[:500]:
        assert tree.getIntersections(origin, ray) == reference.getIntersections(origin, ray)


def test_rays_along_grid_planes_find_what_notree_finds(algorithm):
    vertices, faces = cube_grid(4, 3, 2)
    reference = quorvex.KDTree(vertices, faces, NOTREE)
    lazy = quorvex.KDTree(vertices, faces, algorithm)
    built = quorvex.KDTree(vertices, faces, algorithm).prebuildTree()
    for origin, ray in grid_rays():
        expected = reference.getIntersections(origin, ray)
        assert lazy.getIntersections(origin, ray) == expected, (origin, ray)
        assert built.getIntersections(origin, ray) == expected, (origin, ray)


def test_closed_sphere_is_met_twice_through_its_centre(algorithm):
    tree = quorvex.KDTree(*uv_sphere(10, 14), algorithm)
    for ray in ([1.0, 0.3, 0.2], [-0.2, 1.0, 0.1], [0.05, 0.1, -1.0]):
        origin = [-3.0 * c for c in ray]
        points = tree.getIntersections(origin, ray)
        assert len(points) == 2
        assert all(math.isclose(math.dist(p, (0, 0, 0)), 1.0, rel_tol=0.05) for p in points)


@pytest.mark.parametrize("segments", [30, 100])
def test_rays_through_the_vertices_of_a_sphere_cross_it_once(algorithm, segments):
    # Where many faces meet, rounding puts each face's copy of the crossing a little apart, or
    # a hair outside every one of them: still one point, found once.
    vertices, faces = uv_sphere(segments // 2, segments)
    tree = quorvex.KDTree(vertices, faces, algorithm)
    assert tree.countIntersections([0.0, 0.0, -2.0], [0.0, 0.0, 1.0]) == 2
    counts = [tree.countIntersections([0.0, 0.0, 0.0], vertex) for vertex in vertices]
    assert counts == [1] * len(vertices)


def fan_cone(segments):
    """A closed cone whose `segments` side faces meet at the apex (0, 0, 1), written apex first."""
    rim = [
        [0.5 * math.cos(2 * math.pi * i / segments), 0.5 * math.sin(2 * math.pi * i / segments), 0.0]
        for i in range(segments)
    ]
    faces = []
    for i in range(segments):
        a, b = 2 + i, 2 + (i + 1) % segments
        faces += [[0, a, b], [1, b, a]]
    return [[0.0, 0.0, 1.0], [0.0, 0.0, 0.0]] + rim, faces


def stacked_squares(count, gap):
    vertices, faces = [], []
    for k in range(count):
        first = len(vertices)
        vertices += [[0.0, 0.0, gap * k], [1.0, 0.0, gap * k], [1.0, 1.0, gap * k], [0.0, 1.0, gap * k]]
        faces += [[first, first + 1, first + 2], [first, first + 2, first + 3]]
    return vertices, faces


GRID_MESH = (
    [[2.7, 0.9, 2.8], [3.6, 1.4, 3.7], [2.9, 0.4, 3.7], [1.8, 2.0, 2.6], [2.2, 3.6, 1.8],
     [1.3, 0.9, 0.4], [3.9, 0.4, 1.0], [3.7, 2.6, 1.6], [2.3, 1.0, 0.4], [1.6, 2.7, 2.0],
     [1.8, 3.0, 2.1], [2.6, 1.2, 3.4], [1.4, 1.6, 2.8], [2.2, 1.3, 2.3], [3.0, 1.5, 1.3],
     [0.9, 3.1, 3.7], [0.0, 2.8, 1.3], [0.8, 1.6, 3.6], [1.0, 3.7, 1.5], [0.5, 1.1, 3.3],
     [2.8, 4.0, 0.7], [0.7, 3.7, 2.7], [2.7, 1.8, 0.9], [0.5, 2.0, 0.6], [2.3, 1.5, 2.6],
     [3.9, 2.8, 1.8], [0.3, 3.2, 1.9], [3.5, 1.4, 1.7], [3.8, 4.0, 1.0], [2.3, 3.2, 0.7],
     [1.0, 3.3, 3.1], [3.2, 0.2, 0.7], [1.3, 3.7, 1.8], [1.2, 4.0, 0.1], [2.9, 3.8, 3.0],
     [1.0, 2.3, 3.1], [2.8, 1.9, 3.3], [1.2, 2.7, 1.8], [1.2, 2.7, 0.3], [3.9, 1.8, 1.3],
     [0.4, 2.0, 2.2], [1.3, 0.6, 1.4], [0.9, 3.2, 3.1], [3.7, 2.8, 2.8], [2.8, 3.5, 2.5],
     [2.9, 3.0, 3.8]],
    [[18, 14, 26], [10, 15, 39], [35, 3, 40], [22, 37, 5], [1, 7, 14], [31, 30, 1],
     [6, 38, 29], [16, 35, 21], [17, 0, 22], [39, 26, 0], [0, 1, 26], [12, 7, 34],
     [8, 33, 45], [41, 45, 34], [15, 10, 19], [41, 39, 9], [0, 14, 20], [24, 2, 11],
     [17, 8, 44], [28, 30, 25], [43, 25, 17], [15, 30, 24], [43, 30, 27], [29, 1, 15],
     [7, 5, 1], [28, 13, 15], [22, 24, 4], [12, 32, 35], [10, 36, 2], [32, 6, 23],
     [16, 35, 2], [19, 20, 42], [34, 7, 44], [34, 24, 30], [37, 7, 42], [7, 0, 25],
     [3, 4, 10], [6, 35, 16]],
)


# The box [0, 3] x [0, 1] x [0, 1] whose top is three unit squares and every other side one
# rectangle: two T vertices in each long edge of the top.
TOP_OF_THREE_SQUARES = (
    [[0, 0, 0], [3, 0, 0], [3, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [2, 0, 1], [3, 0, 1],
     [0, 1, 1], [1, 1, 1], [2, 1, 1], [3, 1, 1]],
    [[0, 2, 1], [0, 3, 2], [4, 5, 9], [4, 9, 8], [5, 6, 10], [5, 10, 9], [6, 7, 11], [6, 11, 10],
     [0, 1, 7], [0, 7, 4], [3, 8, 11], [3, 11, 2], [0, 4, 8], [0, 8, 3], [1, 2, 11], [1, 11, 7]],
)


def far_box_with_t_junctions():
    """The box [0, 2] x [0, 1] x [0, 1] with Ts in its edges from both sides, moved about 2.5e5
    away: its bottom lies in the bottom face of the boxes the splits make there."""
    offset = [float.fromhex(c) for c in
              ("-0x1.f16b961c38c05p+17", "-0x1.459bd5d10f902p+10", "0x1.e837f866fec3bp+11")]
    t, u = 2.0 * 1 / 3, 2.0 * 2 / 3
    local = [(0, 0, 0), (0, 0, 1), (0, .5, 0), (0, .5, 1), (0, 1, 0), (0, 1, 1), (2, 0, 0),
             (2, 0, .5), (2, 0, 1), (2, 1, 0), (2, 1, .5), (2, 1, 1), (t, 0, 0), (u, 0, 0),
             (0, 0, .5), (t, 0, .5), (u, 0, .5), (t, 0, 1), (u, 0, 1), (2, .5, 0), (2, .5, 1)]
    faces = [[1, 3, 2], [1, 2, 0], [5, 4, 2], [5, 2, 3], [9, 10, 7], [9, 7, 6], [10, 11, 8],
             [10, 8, 7], [12, 15, 14], [12, 14, 0], [16, 15, 12], [16, 12, 13], [7, 16, 13],
             [7, 13, 6], [17, 1, 14], [17, 14, 15], [16, 18, 17], [16, 17, 15], [8, 18, 16],
             [8, 16, 7], [5, 11, 9], [5, 9, 4], [2, 19, 6], [2, 6, 0], [4, 9, 19], [4, 19, 2],
             [1, 8, 20], [1, 20, 3], [20, 11, 5], [20, 5, 3]]
    return [[o + c for o, c in zip(offset, p)] for p in local], faces


def hexes(*coordinates):
    return [float.fromhex(c) for c in coordinates]


@pytest.mark.parametrize(
    "mesh, origin, ray, count",
    [
        # Through a T vertex from inside: the corners of the squares and the side's long edge
        # each give a copy of the crossing, 2.2e-16 apart and sharing no vertex.
        (
            TOP_OF_THREE_SQUARES,
            hexes("0x1.3e64c28d996ccp+0", "0x1.16fa97ba70547p-3", "0x1.1caf442001a9dp-3"),
            hexes("-0x1.f326146ccb660p-3", "-0x1.16fa97ba70547p-3", "0x1.b8d42ef7ff959p-1"),
            1,
        ),
        # Clean crossings of two faces, one of which the split trees lost far from the origin.
        (
            far_box_with_t_junctions(),
            hexes("-0x1.f16b084bcafbep+17", "-0x1.4628582be8453p+10", "0x1.e883315825d8fp+11"),
            hexes("-0x1.69af120a00000p-5", "0x1.1904b5b16a400p-1", "-0x1.eaf7d89aec800p-2"),
            2,
        ),
        # A crossing through a vertex where 2,000 faces meet, from inside and from outside.
        (
            fan_cone(2000),
            [-0.3647173021640206, 0.005829559600290798, 0.2627259618814531],
            [0.3647173021640206, -0.005829559600290798, 0.737274038118547],
            1,
        ),
        (fan_cone(2000), [0.1, 0.05, 1.7], [-0.1, -0.05, -0.7], 2),
        # A vertex on a split plane, at the edge of a node's box.
        (GRID_MESH, [3.0, -0.5, 1.0], [1.0, 1.0, 0.0], 1),
        # Distinct surfaces however close, and from as far as the leaf test places a crossing;
        # from further away it places none.
        (stacked_squares(100, 1e-13), [0.3, 0.6, -1.0], [0.0, 0.0, 1.0], 100),
        (cube_grid(1, 1, 1), [-1e10, 0.5, 0.5], [1.0, 0.0, 0.0], 2),
        (cube_grid(1, 1, 1), [-1e14, 0.5, 0.5], [1.0, 0.0, 0.0], 0),
        # A face of no area meets nothing.
        (([[1000.0, 0.001, 3.0], [0.0, 0.0, 0.0]], [[0, 1, 1]]), [4.0, 4.0, 0.0], [1.0, 1.0, 0.0], 0),
    ],
    ids=["t_vertex_from_inside", "far_box_with_t_junctions", "cone_apex_from_inside",
         "cone_apex_from_outside", "vertex_on_a_split_plane",
         "squares_1e-13_apart", "cube_from_1e10", "cube_from_1e14", "face_of_no_area"],
)
def test_one_point_per_crossing_of_a_shared_place_and_per_surface(algorithm, mesh, origin, ray,
                                                                  count):
    vertices, faces = mesh
    tree = quorvex.KDTree(vertices, faces, algorithm)
    points = tree.getIntersections(origin, ray)
    assert len(points) == count
    assert points == brute_force_intersections(vertices, faces, origin, ray)
    assert tree.prebuildTree().countIntersections(origin, ray) == count


@pytest.mark.parametrize("placement", list(PLACEMENTS), ids=list(PLACEMENTS))
@pytest.mark.parametrize("box", list(T_JUNCTION_BOXES), ids=list(T_JUNCTION_BOXES))
def test_boxes_with_t_junctions_answer_as_testing_every_face(algorithm, box, placement):
    # Through T vertices, split edges and faces the counts are known; from vertices and edges
    # the oracle gives the answer. Lazily and prebuilt.
    scale, offset = PLACEMENTS[placement]
    vertices, faces, t_vertices, split_edges, centre = t_junction_box(
        T_JUNCTION_BOXES[box], scale, offset)
    rays = t_junction_rays(vertices, faces, t_vertices, split_edges, centre, 20, seed=len(box))
    lazy = quorvex.KDTree(vertices, faces, algorithm)
    built = quorvex.KDTree(vertices, faces, algorithm).prebuildTree()
    for origin, ray, count in rays:
        expected = brute_force_intersections(vertices, faces, origin, ray)
        if count is not None:
            assert len(expected) == count, (origin, ray)
        assert lazy.getIntersections(origin, ray) == expected, (origin, ray)
        assert built.getIntersections(origin, ray) == expected, (origin, ray)


def test_default_algorithm_is_log():
    vertices, faces = triangle_soup(150, 0, seed=3)
    default = list(quorvex.KDTree(vertices, faces).planes())
    log = list(quorvex.KDTree(vertices, faces, Algorithm.LOG).planes())
    assert default
    assert [(p.axisCoordinate, p.orientation, b.minPoint, b.maxPoint) for p, b in default] == [
        (p.axisCoordinate, p.orientation, b.minPoint, b.maxPoint) for p, b in log
    ]


@pytest.mark.parametrize(
    "origin, ray",
    [
        ([math.nan, 0.0, 0.0], [0.0, 0.0, -1.0]),
        ([0.25, 0.25, 1.0], [math.nan, math.nan, math.nan]),
        ([0.25, 0.25, 1.0], [0.0, 0.0, 0.0]),
        ([0.25, 0.25, 1.0], [0.0, -0.0, -math.inf]),
        ([1e308, -1e308, 1e308], [-1e308, 1e308, -1e-308]),
    ],
)
def test_degenerate_rays_answer_without_nan_points(algorithm, origin, ray):
    vertices, faces = combined_mesh()
    tree = quorvex.KDTree(vertices, faces, algorithm)
    points = tree.getIntersections(origin, ray)
    assert not any(math.isnan(c) for point in points for c in point)
    assert tree.countIntersections(origin, ray) == len(points)


# ---- Construction errors: refused before anything is built ----


@pytest.mark.parametrize(
    "vertices, faces, error, message",
    [
        (
            TRIANGLE_VERTICES,
            [[0, 1, 3]],
            IndexError,
            "KDTree: face 0 refers to vertex 3, but the mesh has 3 vertices",
        ),
        (
            TRIANGLE_VERTICES,
            [[0, 1, 2**64 - 1]],
            IndexError,
            "KDTree: face 0 refers to vertex 18446744073709551615",
        ),
        ([], [[0]], IndexError, "KDTree: face 0 refers to vertex 0, but the mesh has 0 vertices"),
        (TRIANGLE_VERTICES, [[0, 1, 2], [0, 1]], ValueError, "KDTree: face 1 has 2 vertex indices"),
        (TRIANGLE_VERTICES, [[0, 1, 2, 0]], ValueError, "KDTree: face 0 has 4 vertex indices"),
        (TRIANGLE_VERTICES, [[]], ValueError, "KDTree: face 0 has 0 vertex indices"),
        (
            [[0, 0, 0], [1, math.nan, 0], [0, 1, 0]],
            TRIANGLE_FACES,
            ValueError,
            "KDTree: vertex 1 has the non-finite coordinate",
        ),
        (
            [[0, 0, 0], [1, 0, 0], [0, 1, -math.inf]],
            TRIANGLE_FACES,
            ValueError,
            "KDTree: vertex 2 has the non-finite coordinate",
        ),
    ],
)
def test_meshes_the_tree_cannot_hold_are_refused(vertices, faces, error, message):
    with pytest.raises(error) as caught:
        quorvex.KDTree(vertices, faces, NOTREE)
    assert str(caught.value).startswith(message)


# Beyond this magnitude the triangle test's products could overflow, and crossings be lost.
MAX_COORDINATE = 1e100


@pytest.mark.parametrize("scale", [1e103, 1e150])
def test_coordinates_too_large_for_the_triangle_test_are_refused(scale):
    vertices, faces = icosphere(1)
    with pytest.raises(ValueError, match=r"^KDTree: vertex \d+ has the coordinate .* beyond the"):
        quorvex.KDTree([[c * scale for c in v] for v in vertices], faces, NOTREE)


def test_a_sphere_of_the_largest_coordinates_is_crossed_twice_through_its_centre(algorithm):
    vertices, faces = icosphere(2)
    scaled = [[c * MAX_COORDINATE for c in v] for v in vertices]
    assert max(abs(c) for v in scaled for c in v) == MAX_COORDINATE
    tree = quorvex.KDTree(scaled, faces, algorithm)
    # From a corner region of the box, along the unit diagonal through the centre.
    origin = [-0.9 * MAX_COORDINATE] * 3
    diagonal = [1.0 / math.sqrt(3.0)] * 3
    assert tree.countIntersections(origin, diagonal) == 2
    assert tree.countIntersections([0.0, 0.0, 0.0], diagonal) == 1


# ---- Text dump ----


def test_print_tree_writes_through_the_replaced_stdout(algorithm, monkeypatch):
    tree = quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, algorithm)
    buffer = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buffer)
    assert tree.printTree() is None
    tree.countIntersections(*DOWN)
    tree.printTree()
    assert buffer.getvalue() == "KDTree rootNode is empty!\nLeafNode ID: 0, Depth: 0\n\n"


def test_print_tree_passes_on_the_failure_of_stdout(monkeypatch):
    class Failing:
        def __init__(self):
            self.calls = 0

        def write(self, text):
            self.calls += 1
            raise OSError("disk full")

    failing = Failing()
    monkeypatch.setattr(sys, "stdout", failing)
    with pytest.raises(OSError, match="disk full"):
        quorvex.KDTree([], [], NOTREE).printTree()
    assert failing.calls == 1


def test_dump_after_building_shows_the_root_first(algorithm):
    vertices, faces = triangle_soup(120, 0, seed=5)
    tree = quorvex.KDTree(vertices, faces, algorithm)
    assert str(tree) == "KDTree rootNode is empty!"
    tree.countIntersections([5, 5, -1], [0.01, 0.02, 1])
    planes = list(tree.planes())
    text = str(tree)
    assert text.startswith("SplitNode ID:  0, Depth: 0" if planes else "LeafNode ID: 0, Depth: 0\n")
    # The walk over the planes built the whole tree: the dump shows one split node per plane
    # and, the tree being binary, one leaf more than split nodes, each node once.
    splits = re.findall(r"SplitNode ID:  (\d+)", text)
    leaves = re.findall(r"LeafNode ID: (\d+)", text)
    assert len(splits) == len(planes)
    assert len(leaves) == len(splits) + 1
    assert len(set(splits + leaves)) == len(splits) + len(leaves)


# ---- Full build ----


def test_prebuild_returns_the_tree_itself(algorithm):
    tree = quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, algorithm)
    assert tree.prebuildTree() is tree
    assert tree.prebuildTree().countIntersections(*DOWN) == 1


# A child forks one process per address-space limit, each a little above what the process
# already uses, and each runs a full build of the same tree under it; memory runs out early
# in the build under the low limits and deep in the tree under the higher ones. Every process
# then lifts its limit, counts the split nodes that the failed build left, builds again and
# reports a digest of the finished tree's dump.
PREBUILD_MEMORY_SWEEP = textwrap.dedent(
    """
    import hashlib
    import quorvex
    from conftest import triangle_soup
    from memory_limits import in_forked_process, outcome_of

    # Random triangles make a deep tree: some 35,000 split nodes.
    vertices, faces = triangle_soup(10000, 0, seed=1)

    def build(extra):
        def call(limit):
            # Every worker thread starts here, before the limit, in this process of its own: a
            # thread that cannot start under the limit ends the process (the pool's own rule).
            # That tree stays, so that the build under the limit needs memory of its own.
            started = quorvex.KDTree(vertices, faces).prebuildTree()
            tree = quorvex.KDTree(vertices, faces)
            limit(extra)
            outcome = outcome_of(tree.prebuildTree)
            limit(None)
            kept = str(tree).count("SplitNode ID")
            digest = hashlib.sha256(str(tree.prebuildTree()).encode()).hexdigest()
            del started
            return f"{outcome} {kept} {digest}"
        return call

    for mib in range(1, 9):
        code, report = in_forked_process(build(mib << 20))
        print(mib, code, report, file=sys.stderr)
    """
)


def test_prebuild_that_runs_out_of_memory_keeps_its_nodes_and_is_finished_by_the_next():
    results, stderr = run_script(PREBUILD_MEMORY_SWEEP, timeout=300)
    assert len(results) == 8, stderr
    vertices, faces = triangle_soup(10000, 0, seed=1)
    full = hashlib.sha256(str(quorvex.KDTree(vertices, faces).prebuildTree()).encode()).hexdigest()
    # An abort or a signal shows as a nonzero code and no report.
    assert all(r[1] == "0" and len(r) == 5 for r in results), stderr
    assert all(r[2] in ("built", "MemoryError") and r[4] == full for r in results), stderr
    failed = [int(r[3]) for r in results if r[2] == "MemoryError"]
    # Some builds ran out deep in the tree, after many split nodes were built and kept.
    assert failed and max(failed) > 1000, stderr


# ---- Iterators ----


def plane_pairs(iterator):
    return [(p.axisCoordinate, p.orientation, b.minPoint, b.maxPoint) for p, b in iterator]


def test_plane_iterator_protocol(algorithm):
    vertices, faces = triangle_soup(150, 0, seed=3)
    tree = quorvex.KDTree(vertices, faces, algorithm)
    it = tree.planes()
    assert iter(it) is it
    assert type(it) is quorvex.plane_iterator
    pairs = plane_pairs(it)
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert plane_pairs(tree.planes()) == pairs
    if algorithm is NOTREE:
        assert pairs == []
        return
    # The first pair is the root's plane with the tree's bounding box.
    low = [min(v[a] for v in vertices) for a in range(3)]
    high = [max(v[a] for v in vertices) for a in range(3)]
    assert pairs[0][2:] == (low, high)
    plane, box = next(tree.planes())
    plane.axisCoordinate = 1e9
    box.minPoint = [-1e9, -1e9, -1e9]
    assert plane_pairs(tree.planes()) == pairs


def test_iterators_keep_their_tree_alive(algorithm):
    vertices, faces = triangle_soup(150, 0, seed=3)
    expected = plane_pairs(quorvex.KDTree(vertices, faces, algorithm).planes())
    tree = quorvex.KDTree(vertices, faces, algorithm)
    planes, geometry = tree.planes(), tree.geometry()
    del tree
    gc.collect()
    assert plane_pairs(planes) == expected
    assert [g.vertex_indices() for g in geometry] == faces


def test_geometry_yields_the_faces_in_order():
    vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [2, 2, 2]]
    faces = [[0, 1, 2], [3], [2, 1, 0]]
    tree = quorvex.KDTree(vertices, faces, NOTREE)
    it = tree.geometry()
    assert iter(it) is it and type(it) is quorvex.geometry_iterator
    objects = list(it)
    assert [g.vertex_indices() for g in objects] == faces
    assert objects[1].vertices() == [[2.0, 2.0, 2.0]]
    with pytest.raises(StopIteration):
        next(it)


# ---- Log lines, at the file-descriptor level ----


def test_log_lines_of_construction_queries_and_builds(capfd):
    capfd.readouterr()
    tree = quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, NOTREE)
    tree.getIntersections(*DOWN)
    tree.countIntersections(*DOWN)
    tree.prebuildTree()
    assert logged(capfd) == [
        ("info", "KDTree: Constructing from vertices and faces"),
        ("info", "KDTree: getIntersections finished"),
        ("info", "KDTree: getIntersections finished"),
        ("info", "KDTree: Intersections counted: 1"),
        ("info", "KDTree: prebuildTree called"),
        ("info", "KDTree: prebuildTree finished"),
    ]
