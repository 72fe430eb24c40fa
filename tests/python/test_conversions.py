"""Argument conversion, overload choice and the TypeError that a failed choice raises."""

import pathlib
import sys
import textwrap
from fractions import Fraction

import numpy
import pytest

import quorvex
from conftest import (
    NOTREE,
    TRIANGLE_FACES,
    TRIANGLE_VERTICES,
    random_rays,
    triangle_soup,
    uv_sphere,
)
from memory_limits import run_script

Direction = quorvex.Direction
Algorithm = quorvex.PlaneSelectionAlgorithm


class Index:
    """An integer-like object, as numpy's integers are: it converts only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    """A number that converts only through __float__."""

    def __float__(self):
        return 0.5


def ray_parameter(origin, inverse_ray=(1.0, 1.0, 1.0)):
    # The plane x = 0: the parameter is -origin.x times inverse_ray.x.
    return quorvex.Plane().rayPlaneIntersection(origin, inverse_ray)


def set_coordinate(value):
    plane = quorvex.Plane()
    plane.axisCoordinate = value
    return plane.axisCoordinate


def set_orientation(value):
    plane = quorvex.Plane()
    plane.orientation = value
    return plane.orientation


def set_max_point(value):
    box = quorvex.Box()
    box.maxPoint = value
    return box.maxPoint


def face_indices(faces, vertices=TRIANGLE_VERTICES):
    tree = quorvex.KDTree(vertices, faces, Algorithm.NOTREE)
    return [g.vertex_indices() for g in tree.geometry()]


SOUP_VERTICES, SOUP_FACES = triangle_soup(64, 0, seed=1)


def planes_of_tree(*args, **kwargs):
    # Only a NOTREE tree over this soup has no split plane.
    tree = quorvex.KDTree(SOUP_VERTICES, SOUP_FACES, *args, **kwargs)
    return list(tree.planes())


REJECTED = TypeError

CASES = [
    # ---- double: a float, or anything Python's float conversion takes ----
    ("double from int", lambda: set_coordinate(2), 2.0),
    ("double from bool", lambda: set_coordinate(True), 1.0),
    ("double from Fraction", lambda: set_coordinate(Fraction(1, 4)), 0.25),
    ("double from __float__", lambda: set_coordinate(Real()), 0.5),
    ("double from __index__", lambda: set_coordinate(Index(3)), 3.0),
    ("double from str", lambda: set_coordinate("1.5"), REJECTED),
    ("double from None", lambda: set_coordinate(None), REJECTED),
    ("double from huge int", lambda: set_coordinate(10**400), REJECTED),
    # ---- Point: a sequence of exactly three numbers ----
    ("point from tuple of ints", lambda: ray_parameter((-2, 0, 0)), 2.0),
    ("point from list", lambda: ray_parameter([-0.5, 9.0, 9.0]), 0.5),
    ("point from range", lambda: ray_parameter(range(-3, 0), range(1, 4)), 3.0),
    ("point items by the double rule", lambda: ray_parameter([Fraction(-1, 2), True, Real()]), 0.5),
    ("point of two numbers", lambda: ray_parameter([1.0, 2.0]), REJECTED),
    ("point of four numbers", lambda: ray_parameter([1.0, 2.0, 3.0, 4.0]), REJECTED),
    ("point from str", lambda: ray_parameter("abc"), REJECTED),
    ("point from None", lambda: ray_parameter(None), REJECTED),
    ("point from mapping", lambda: ray_parameter({0: 1.0, 1: 2.0, 2: 3.0}), REJECTED),
    ("point with a str item", lambda: ray_parameter(["1", 0, 0]), REJECTED),
    ("point with a None item", lambda: ray_parameter([None, 0, 0]), REJECTED),
    ("point property from tuple of ints", lambda: set_max_point((1, 2, 3)), [1.0, 2.0, 3.0]),
    ("point property of two numbers", lambda: set_max_point([1, 2]), REJECTED),
    # ---- bool: only True and False ----
    ("bool True", lambda: quorvex.Plane().normal(True), [-1.0, 0.0, 0.0]),
    ("bool by keyword", lambda: quorvex.Plane().normal(returnFlipped=False), [1.0, 0.0, 0.0]),
    ("bool from 1", lambda: quorvex.Plane().normal(1), REJECTED),
    ("bool from 0", lambda: quorvex.Plane().normal(0), REJECTED),
    ("bool from None", lambda: quorvex.Plane().normal(None), REJECTED),
    # ---- enumerations: a member, or the int value of one ----
    ("enum member", lambda: set_orientation(Direction.Y), Direction.Y),
    ("enum from 2", lambda: set_orientation(2), Direction.Z),
    ("enum from __index__", lambda: set_orientation(Index(1)), Direction.Y),
    ("enum from 3", lambda: set_orientation(3), REJECTED),
    ("enum from 7", lambda: set_orientation(7), REJECTED),
    ("enum from None", lambda: set_orientation(None), REJECTED),
    ("enum from float", lambda: set_orientation(2.0), REJECTED),
    ("enum of another enumeration", lambda: set_orientation(Algorithm.NOTREE), REJECTED),
    (
        "tree algorithm from 0",
        lambda: planes_of_tree(0),
        [],
    ),
    (
        "tree algorithm by keyword",
        lambda: planes_of_tree(algorithm=Algorithm.NOTREE),
        [],
    ),
    (
        "tree algorithm from 4",
        lambda: quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, 4),
        REJECTED,
    ),
    (
        "tree algorithm from 7",
        lambda: quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, 7),
        REJECTED,
    ),
    # ---- vertex indices: int, bool or __index__, from 0 to 2**64 - 1 ----
    ("indices from ints", lambda: face_indices([(0, 1, 2)]), [[0, 1, 2]]),
    ("index from bool", lambda: face_indices([[True, 0, 2]]), [[1, 0, 2]]),
    ("index from __index__", lambda: face_indices([[Index(2), 0, 1]]), [[2, 0, 1]]),
    ("index from str", lambda: face_indices([["1", 2, True]]), REJECTED),
    ("index from Fraction", lambda: face_indices([[Fraction(7, 2), 0, 1]]), REJECTED),
    ("index from float", lambda: face_indices([[1.0, 0, 2]]), REJECTED),
    ("index of -1", lambda: face_indices([[-1, 0, 1]]), REJECTED),
    ("index of 2**64", lambda: face_indices([[2**64, 0, 1]]), REJECTED),
    ("index from None", lambda: face_indices([[None, 0, 1]]), REJECTED),
    ("faces from str", lambda: face_indices("012"), REJECTED),
    (
        "vertex of two numbers",
        lambda: face_indices([[0, 1, 2]], [[0, 0], [1, 0, 0], [0, 1, 0]]),
        REJECTED,
    ),
    (
        "vertices from tuples of ints",
        lambda: face_indices([[0, 1, 2]], [(0, 0, 0), (1, 0, 0), (0, 1, 0)]),
        [[0, 1, 2]],
    ),
    ("empty mesh", lambda: face_indices([], []), []),
    # ---- paths: str only ----
    ("node path as bytes", lambda: quorvex.KDTree(b"mesh.node", "mesh.face"), REJECTED),
    ("face path as bytes", lambda: quorvex.KDTree("mesh.node", b"mesh.face"), REJECTED),
    (
        "paths as path objects",
        lambda: quorvex.KDTree(pathlib.Path("mesh.node"), pathlib.Path("mesh.face")),
        REJECTED,
    ),
    ("path as None", lambda: quorvex.KDTree(None, "mesh.face"), REJECTED),
    ("path without a UTF-8 form", lambda: quorvex.KDTree("\udc80.node", "mesh.face"), REJECTED),
    # ---- classes: an instance of the class or of a subclass ----
    ("plane argument", lambda: len(quorvex.Box().splitBox(quorvex.Plane())), 2),
    (
        "plane subclass argument",
        lambda: len(quorvex.Box().splitBox(type("P", (quorvex.Plane,), {})())),
        2,
    ),
    ("box for a plane", lambda: quorvex.Box().splitBox(quorvex.Box()), REJECTED),
    ("None for a plane", lambda: quorvex.Box().splitBox(None), REJECTED),
    ("compare plane with int", lambda: quorvex.Plane() == 0, REJECTED),
    ("compare plane with None", lambda: quorvex.Plane() != None, REJECTED),  # noqa: E711
    # ---- keywords ----
    ("unknown keyword", lambda: quorvex.Plane().normal(flipped=True), REJECTED),
    (
        "keyword for a positional-only argument",
        lambda: quorvex.Plane().__eq__(arg=quorvex.Plane()),
        REJECTED,
    ),
    ("too many arguments", lambda: quorvex.Plane().originPoint(1), REJECTED),
]


@pytest.mark.parametrize(
    "call, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES]
)
def test_conversion(call, expected):
    if expected is REJECTED:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    else:
        result = call()
        assert result == expected
        assert repr(result) == repr(expected)


def test_message_lists_the_signature_and_the_argument_types():
    with pytest.raises(TypeError) as caught:
        quorvex.Plane().normal(1)
    assert str(caught.value).split("\n") == [
        "normal(): incompatible function arguments. The following argument types are supported:",
        "    1. normal(self, returnFlipped: bool = False) -> list[float]",
        "",
        "Invoked with types: quorvex.Plane, int",
    ]


@pytest.mark.parametrize(
    "call, last_line",
    [
        (
            lambda: quorvex.Plane().normal(flipped=True),
            "Invoked with types: quorvex.Plane, kwargs = { flipped: bool }",
        ),
        (
            lambda: quorvex.KDTree([], faces=[], algo=0, extra=None),
            "Invoked with types: quorvex.KDTree, list, kwargs = { faces: list, algo: int, extra: NoneType }",
        ),
        (
            lambda: quorvex.Box().rayBoxIntersection(origin=[0, 0, 0]),
            "Invoked with types: quorvex.Box, kwargs = { origin: list }",
        ),
    ],
)
def test_message_lists_keyword_arguments(call, last_line):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value).split("\n")[-1] == last_line


def test_tree_message_lists_both_constructors():
    with pytest.raises(TypeError) as caught:
        quorvex.KDTree([[0, 0]], [[0]])
    lines = str(caught.value).split("\n")
    assert (
        lines[0]
        == "__init__(): incompatible function arguments. The following argument types are supported:"
    )
    assert lines[1].startswith("    1. __init__(self, vertices: ")
    assert lines[2].startswith("    2. __init__(self, nodeFilePath: str, faceFilePath: str, ")
    assert lines[3:] == ["", "Invoked with types: quorvex.KDTree, list, list"]


@pytest.mark.parametrize("name", ["GeometryObject", "plane_iterator", "geometry_iterator"])
def test_classes_without_constructor(name):
    tree = quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, NOTREE)
    tree.planes()
    tree.geometry()
    with pytest.raises(TypeError) as caught:
        getattr(quorvex, name)()
    assert str(caught.value) == f"quorvex.{name}: no constructor defined!"


def test_rejected_assignment_leaves_the_field_unchanged():
    plane = quorvex.Plane()
    plane.axisCoordinate = 1.5
    plane.orientation = Direction.Z
    box = quorvex.Box()
    box.minPoint = [1, 2, 3]
    for assign in (
        lambda: setattr(plane, "axisCoordinate", "2"),
        lambda: setattr(plane, "orientation", 5),
        lambda: setattr(box, "minPoint", [4, 5]),
    ):
        with pytest.raises(TypeError):
            assign()
    assert (plane.axisCoordinate, plane.orientation, box.minPoint) == (
        1.5,
        Direction.Z,
        [1.0, 2.0, 3.0],
    )
    with pytest.raises(AttributeError):
        del box.minPoint


def test_uninitialised_and_reinitialised_trees_are_refused():
    class Lazy(quorvex.KDTree):
        def __init__(self):
            pass

    with pytest.warns(RuntimeWarning, match="uninitialized instance"):
        with pytest.raises(TypeError):
            Lazy().countIntersections([0, 0, 0], [1, 0, 0])

    tree = quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, NOTREE)
    with pytest.warns(RuntimeWarning, match="already-initialized instance"):
        with pytest.raises(TypeError):
            tree.__init__([], [])
    assert tree.countIntersections([0.25, 0.25, 1], [0, 0, -1]) == 1


# ---- numpy arrays: sequences like any other ----


@pytest.mark.parametrize(
    "coordinates, indices",
    [(numpy.float64, numpy.int64), (numpy.float32, numpy.uint32)],
    ids=["float64-int64", "float32-uint32"],
)
def test_numpy_arrays_give_the_answers_of_lists(algorithm, coordinates, indices):
    vertices, faces = uv_sphere(10, 14)
    # float32 rounds the vertices: the lists hold the rounded values too.
    vertex_array = numpy.array(vertices, dtype=coordinates)
    from_lists = quorvex.KDTree(vertex_array.tolist(), faces, algorithm)
    from_arrays = quorvex.KDTree(vertex_array, numpy.array(faces, dtype=indices), algorithm)
    for origin, ray in random_rays(40, seed=5, low=-1.5, high=1.5):
        arrays = numpy.array(origin, dtype=coordinates), numpy.array(ray, dtype=coordinates)
        lists = [float(c) for c in arrays[0]], [float(c) for c in arrays[1]]
        assert from_arrays.getIntersections(*arrays) == from_lists.getIntersections(*lists)
        assert from_arrays.countIntersections(*arrays) == from_lists.countIntersections(*lists)


class Sequenced(numpy.ndarray):
    """A numpy array that the conversion walks as a sequence: its rows and numpy scalars are
    those of the plain array, so it gives what the plain array would through the items."""


def outcome(call):
    """The result of `call` with its floats in hex (so that -0.0 and 0.0 differ), or the type
    of the exception it raised."""
    try:
        result = call()
    except Exception as error:  # noqa: BLE001
        return type(error)
    return repr([[float(c).hex() for c in p] if isinstance(p, list) else p for p in result])


def point_of(value):
    return [set_max_point(value)]


def vertices_of(vertices):
    # One point face per vertex, so that every vertex comes back through the tree's geometry.
    count = len(vertices) if hasattr(vertices, "__len__") else 0
    tree = quorvex.KDTree(vertices, [[i] for i in range(count)], NOTREE)
    return [g.vertices()[0] for g in tree.geometry()]


def faces_of(faces):
    return face_indices(faces, [[0.0, 0.0, 0.0]] * 300)


LARGE = [2**53 + 1, -(2**63), 2**63 - 1, 2**64 - 1, -128, 255]
COORDINATES = [[0.1, -0.0, 1e-300], [-2.5, 3.0, 7.0 / 3.0], [1e100, -1e-7, 0.0]]
INDICES = [[0, 1, 2], [2, 1, 0], [255, 3, 299]]
# Integers near the limits of every integer type, and floats of every magnitude, as points and
# as vertex lists (by whether the type is a float type).
POINT_VALUES = {False: LARGE[:3], True: COORDINATES[0]}
VERTEX_VALUES = {False: [LARGE[:3], LARGE[3:], LARGE[1:4]], True: COORDINATES}
NUMBER_TYPES = ["float64", "float32", "int8", "int16", "int32", "int64"]
NUMBER_TYPES += ["uint8", "uint16", "uint32", "uint64"]


def typed(values, dtype):
    """`values` as an array of `dtype`, each value wrapped into the dtype's range as numpy
    would store it, so that every integer type sees values near its limits."""
    array = numpy.array(values, dtype=numpy.float64 if "float" in dtype else object)
    if "float" in dtype:
        with numpy.errstate(over="ignore"):
            return array.astype(dtype)
    info = numpy.iinfo(dtype)
    wrapped = [(int(v) - info.min) % (info.max - info.min + 1) + info.min for v in array.flat]
    return numpy.array(wrapped, dtype=dtype).reshape(array.shape)


ARRAY_CASES = [
    *[(f"point {t}", point_of, typed(POINT_VALUES[t[0] == "f"], t)) for t in NUMBER_TYPES],
    ("point strided", point_of, numpy.arange(9.0)[::3]),
    ("point reversed", point_of, numpy.arange(3.0)[::-1]),
    ("point bool", point_of, numpy.array([True, False, True])),
    ("point float16", point_of, numpy.array([0.1, 2, 3], dtype=numpy.float16)),
    ("point complex", point_of, numpy.array([1, 2, 3], dtype=complex)),
    ("point object", point_of, numpy.array([0.5, 2, Fraction(1, 4)], dtype=object)),
    ("point big-endian", point_of, numpy.array([0.1, 2, 3], dtype=">f8")),
    ("point of two", point_of, numpy.zeros(2)),
    ("point of four", point_of, numpy.zeros(4)),
    ("point 0-d", point_of, numpy.array(1.0)),
    ("point (1, 3)", point_of, numpy.zeros((1, 3))),
    ("point (3, 1)", point_of, numpy.zeros((3, 1))),
    ("point empty", point_of, numpy.zeros(0)),
    *[(f"vertices {t}", vertices_of, typed(VERTEX_VALUES[t[0] == "f"], t)) for t in NUMBER_TYPES],
    ("vertices Fortran order", vertices_of, numpy.asfortranarray(COORDINATES)),
    ("vertices every other row", vertices_of, numpy.array(COORDINATES * 2)[::2]),
    ("vertices reversed columns", vertices_of, numpy.array(COORDINATES)[:, ::-1]),
    ("vertices transposed", vertices_of, numpy.array(COORDINATES).T),
    ("vertices columns of a wider array", vertices_of, numpy.arange(20.0).reshape(4, 5)[:, 1:4]),
    ("vertices none", vertices_of, numpy.zeros((0, 3))),
    ("vertices (n, 2)", vertices_of, numpy.zeros((3, 2))),
    ("vertices 1-d", vertices_of, numpy.zeros(3)),
    ("vertices 0-d", vertices_of, numpy.array(0.0)),
    ("vertices (n, 3, 1)", vertices_of, numpy.zeros((2, 3, 1))),
    ("vertices beyond the limit", vertices_of, numpy.array([[1e101, 0, 0]])),
    ("vertices NaN", vertices_of, numpy.array([[numpy.nan, 0, 0]], dtype=numpy.float32)),
    ("vertices object", vertices_of, numpy.array(COORDINATES, dtype=object)),
    *[(f"faces {t}", faces_of, typed(INDICES, t)) for t in NUMBER_TYPES],
    ("faces of points", faces_of, numpy.array([[4], [0], [299]])),
    ("faces of two", faces_of, numpy.array([[0, 1], [1, 2]])),
    ("faces empty rows", faces_of, numpy.zeros((2, 0), dtype=int)),
    ("faces none", faces_of, numpy.zeros((0, 3), dtype=int)),
    ("faces none of floats", faces_of, numpy.zeros((0, 3))),
    ("faces Fortran order", faces_of, numpy.asfortranarray(INDICES)),
    ("faces every other row", faces_of, numpy.array(INDICES * 2)[1::2]),
    ("faces reversed", faces_of, numpy.array(INDICES)[::-1, ::-1]),
    ("faces negative", faces_of, numpy.array([[0, -1, 2]])),
    ("faces negative int8", faces_of, numpy.array([[0, -1, 2]], dtype=numpy.int8)),
    ("faces past the vertices", faces_of, numpy.array([[0, 1, 300]], dtype=numpy.uint64)),
    ("faces 1-d", faces_of, numpy.array([0, 1, 2])),
    ("faces bool", faces_of, numpy.array([[True, False, True]])),
    ("faces object", faces_of, numpy.array(INDICES, dtype=object)),
    ("faces ragged", faces_of, numpy.array([[0, 1, 2], [3]], dtype=object)),
    ("faces as a list of rows", faces_of, list(numpy.array(INDICES, dtype=numpy.int16))),
]


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize(
    "convert, array", [c[1:] for c in ARRAY_CASES], ids=[c[0] for c in ARRAY_CASES]
)
def test_numpy_arrays_convert_as_their_items_and_their_lists(convert, array):
    """An array gives what the same array walked item by item gives, and what its list does:
    every value to the last bit, and every refusal."""
    walked = array.view(Sequenced) if isinstance(array, numpy.ndarray) else array
    expected = outcome(lambda: convert(walked))
    assert outcome(lambda: convert(array)) == expected
    # A list holds Python's own numbers, which carry the values of numpy's real numbers (a
    # numpy bool has no __index__, unlike Python's).
    if isinstance(array, numpy.ndarray) and array.dtype.kind in "fiu":
        assert outcome(lambda: convert(array.tolist())) == expected


def test_numpy_array_of_the_wrong_shape_is_refused():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quorvex.KDTree(numpy.zeros((3, 2)), numpy.array([[0, 1, 2]]))


# ---- Memory running out while arguments are converted ----

# A child builds the arguments once, then forks one process per case and address-space limit,
# each a little above what it already uses; every one reports how its construction ended.
MEMORY_SWEEP = textwrap.dedent(
    """
    import numpy
    import quorvex
    from conftest import uv_sphere
    from memory_limits import in_forked_process, outcome_of

    vertices, faces = uv_sphere(201, 400)
    assert len(faces) == 160000
    # Long enough that copying it out of the str needs memory above every limit below.
    long_path = "m" * (8 << 20) + ".node"
    cases = {algorithm.name: (vertices, faces, algorithm)
             for algorithm in quorvex.PlaneSelectionAlgorithm}
    cases["path"] = (long_path, "mesh.face")
    cases["arrays"] = (numpy.array(vertices), numpy.array(faces))

    def construct(arguments, extra):
        def call(limit):
            limit(extra)
            return outcome_of(lambda: quorvex.KDTree(*arguments))
        return call

    for mib in range(1, 17):
        # The cases start a quarter MiB apart, so that the sweep meets more of the places
        # where a conversion can run out.
        for offset, (name, arguments) in enumerate(cases.items()):
            code, outcome = in_forked_process(construct(arguments, (4 * mib + offset) << 18))
            print(mib, name, code, outcome, file=sys.stderr)
    """
)


def test_memory_running_out_during_conversion_is_a_memory_error():
    results, stderr = run_script(MEMORY_SWEEP, timeout=120)
    assert len(results) == 16 * 6, stderr
    # An abort or a signal shows as a nonzero code and no outcome; a TypeError would say that
    # the arguments do not fit where memory ran out. A path that was converted names no file.
    def fine(name, code, outcome=None):
        allowed = {"built", "MemoryError"} | ({"RuntimeError"} if name == "path" else set())
        return code == "0" and outcome in allowed

    assert all(fine(*result[1:]) for result in results), stderr
    assert any(r[3] == "MemoryError" for r in results if r[1] != "path")
    assert any(r[3] == "MemoryError" for r in results if r[1] == "path")
