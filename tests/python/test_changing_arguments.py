"""List arguments whose items change the list while it is being converted.

Each case runs in a child process: a conversion that walked the freed items of such a list
would end it by a signal. The child converts the same arguments twice, once with plain numbers
and once with numbers that empty the list; both must give the same outcome, since a list is
converted as it was when the call began.
"""

import os
import pathlib
import subprocess
import sys

import pytest

import quorvex

# Items this many words long live in memory of their own (see MMAP_THRESHOLD), unmapped as soon
# as they are freed: a walk over a freed one faults at once instead of reading stale memory.
BULK = 40_000
# glibc would raise its threshold after the first large block is freed; a fixed one keeps every
# block above it unmapped on free.
MMAP_THRESHOLD = 128 * 1024

NOTREE = quorvex.PlaneSelectionAlgorithm.NOTREE
TRIANGLE = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
DOWN = ([0.25, 0.25, 1.0], [0.0, 0.0, -1.0])


class Bulky(tuple):
    """A number in a large object (a tuple holds its items inline), unmapped when freed."""

    def __new__(cls, value):
        bulky = super().__new__(cls, (None,) * BULK)
        bulky.value = value
        return bulky

    def __float__(self):
        return float(self.value)

    def __index__(self):
        return self.value


class Emptying:
    """A number whose conversion empties `victim`, the list that is being converted."""

    # Whether any conversion has run one yet: a case in which none ran would show nothing.
    used = False

    def __init__(self, value):
        self.value = value
        self.victim = []

    def __float__(self):
        Emptying.used = True
        self.victim.clear()
        return float(self.value)

    def __index__(self):
        Emptying.used = True
        self.victim.clear()
        return self.value


class Plain:
    """The same arguments, made of plain numbers."""

    first = bulky = staticmethod(lambda value: value)

    @staticmethod
    def empties(number, victim):
        pass


class Hostile:
    """The first number empties a list; the bulky ones are freed with it."""

    first = Emptying
    bulky = Bulky

    @staticmethod
    def empties(number, victim):
        number.victim = victim


def point(n, x, y, z):
    """A point of three numbers whose first one empties the point."""
    first = n.first(x)
    point = [first, n.bulky(y), n.bulky(z)]
    n.empties(first, point)
    return point


def tree(vertices=TRIANGLE):
    return quorvex.KDTree(vertices, [[0, 1, 2]], NOTREE)


def unit_box():
    box = quorvex.Box()
    box.maxPoint = [1.0, 1.0, 1.0]
    return box


def vertex_list(n):
    first = n.first(0.0)
    vertices = [[first, 0.0, 0.0]] + TRIANGLE[1:] + [[5.0, 5.0, 5.0]] * BULK
    n.empties(first, vertices)
    return lambda: tree(vertices).countIntersections(*DOWN)


def one_vertex(n):
    vertices = [point(n, 0.0, 0.0, 0.0)] + TRIANGLE[1:]
    return lambda: tree(vertices).countIntersections(*DOWN)


def face_list(n):
    first = n.first(0)
    faces = [[first, 1, 2]] + [[0, 1, 2]] * BULK
    n.empties(first, faces)
    return lambda: quorvex.KDTree(TRIANGLE, faces, NOTREE).countIntersections(*DOWN)


def one_face(n):
    first = n.first(0)
    face = [first, n.bulky(1), n.bulky(2)]
    n.empties(first, face)
    return lambda: quorvex.KDTree(TRIANGLE, [face], NOTREE).countIntersections(*DOWN)


def long_face(n):
    # The face's own item array is the large block; the core refuses such a face.
    first = n.first(0)
    face = [first] + [1] * BULK
    n.empties(first, face)
    return lambda: quorvex.KDTree(TRIANGLE, [face], NOTREE)


def count_origin(n):
    origin = point(n, 0.25, 0.25, 1.0)
    return lambda: tree().countIntersections(origin, DOWN[1])


def count_direction(n):
    ray = point(n, 0.0, 0.0, -1.0)
    return lambda: tree().countIntersections(DOWN[0], ray)


def intersections_origin(n):
    origin = point(n, 0.25, 0.25, 1.0)
    return lambda: tree().getIntersections(origin, DOWN[1])


def intersections_direction(n):
    ray = point(n, 0.0, 0.0, -1.0)
    return lambda: tree().getIntersections(DOWN[0], ray)


def plane_origin(n):
    origin = point(n, -2.0, 0.0, 0.0)
    return lambda: quorvex.Plane().rayPlaneIntersection(origin, [1.0, 1.0, 1.0])


def plane_inverse_ray(n):
    inverse_ray = point(n, 0.5, 1.0, 1.0)
    return lambda: quorvex.Plane().rayPlaneIntersection([-2.0, 0.0, 0.0], inverse_ray)


def box_origin(n):
    origin = point(n, -1.0, 0.5, 0.5)
    return lambda: unit_box().rayBoxIntersection(origin, [1.0, float("inf"), float("inf")])


def box_inverse_ray(n):
    inverse_ray = point(n, 1.0, float("inf"), float("inf"))
    return lambda: unit_box().rayBoxIntersection([-1.0, 0.5, 0.5], inverse_ray)


def box_min_point(n):
    corner = point(n, -1.0, -2.0, -3.0)

    def assign():
        box = unit_box()
        box.minPoint = corner
        return box.minPoint

    return assign


def box_max_point(n):
    corner = point(n, 1.0, 2.0, 3.0)

    def assign():
        box = quorvex.Box()
        box.maxPoint = corner
        return box.maxPoint

    return assign


def clip_point_list(n):
    first = n.first(0.5)
    points = [[first, 0.5, 0.5]] + [[0.25, 0.75, 0.5]] * BULK
    n.empties(first, points)
    return lambda: len(unit_box().clipToVoxel(points))


def clip_one_point(n):
    points = [point(n, 0.5, 0.5, 0.5), [0.25, 0.75, 0.5], [0.75, 0.25, 0.5]]
    return lambda: unit_box().clipToVoxel(points)


CASES = [
    vertex_list,
    one_vertex,
    face_list,
    one_face,
    long_face,
    count_origin,
    count_direction,
    intersections_origin,
    intersections_direction,
    plane_origin,
    plane_inverse_ray,
    box_origin,
    box_inverse_ray,
    box_min_point,
    box_max_point,
    clip_point_list,
    clip_one_point,
]


def outcome(call):
    try:
        return f"result {call()!r}"
    except Exception as error:
        return f"{type(error).__name__} {error}"


def run_case(name):
    """The child's side: the plain outcome, then the one whose list is emptied."""
    case = globals()[name]
    for numbers in (Plain, Hostile):
        print(f"outcome: {outcome(case(numbers))}", flush=True)
    print(f"emptying used: {Emptying.used}")


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.__name__)
def test_list_emptied_during_its_conversion(case):
    here = pathlib.Path(__file__).resolve()
    child = subprocess.run(
        [
            sys.executable,
            "-c",
            f"import sys; sys.path.insert(0, {str(here.parent)!r}); "
            f"import {here.stem}; {here.stem}.run_case({case.__name__!r})",
        ],
        env={**os.environ, "MALLOC_MMAP_THRESHOLD_": str(MMAP_THRESHOLD)},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, (child.returncode, child.stderr)
    outcomes = [line for line in child.stdout.splitlines() if line.startswith("outcome: ")]
    assert len(outcomes) == 2, child.stdout
    plain, hostile = outcomes
    assert hostile == plain
    assert "emptying used: True" in child.stdout.splitlines()


def test_conversions_keep_no_references():
    # Objects of their own (not shared constants or immortal small ints), so that a snapshot
    # or item left behind by a conversion shows in their reference counts. A bool is not an
    # exact int, so the corner and the face are converted from snapshots too.
    coordinate = float("0.25")
    index = int("257")
    corner = [coordinate, coordinate, True]
    vertices = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]] * 86
    vertices[:1] = [corner]
    face = [False, 1, index]
    faces = [face, [0, 1, 2]]
    box = unit_box()
    watched = [coordinate, index, corner, vertices, face, faces]

    def convert_everything():
        kd_tree = quorvex.KDTree(vertices, faces, NOTREE)
        kd_tree.countIntersections(corner, DOWN[1])
        kd_tree.getIntersections(corner, DOWN[1])
        quorvex.Plane().rayPlaneIntersection(corner, corner)
        box.rayBoxIntersection(corner, corner)
        box.minPoint = corner
        box.clipToVoxel(vertices[:3])
        # Refused only at the last vertex, after every other item has been converted.
        with pytest.raises(TypeError):
            quorvex.KDTree(vertices + [[coordinate, None, 0.0]], faces)

    convert_everything()
    before = [sys.getrefcount(item) for item in watched]
    for _ in range(500):
        convert_everything()
    assert [sys.getrefcount(item) for item in watched] == before
