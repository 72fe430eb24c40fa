"""Every function's signature lines and docstring as Python shows them."""

import pytest

import quorvex
from conftest import NOTREE, TRIANGLE_FACES, TRIANGLE_VERTICES

SEQ = "collections.abc.Sequence"
POINT = f"{SEQ}[float]"

DOCS = [
    # ---- GeometryObject ----
    (
        "GeometryObject.vertices",
        "vertices(self) -> list[list[float]]\n\nGet the corner vertices of the geometry object.",
    ),
    (
        "GeometryObject.vertex_indices",
        "vertex_indices(self) -> list[int]\n\nGet the indices of the corner vertices.",
    ),
    # ---- Plane ----
    ("Plane.__init__", "__init__(self) -> None"),
    ("Plane.axisCoordinate.fget", "(self) -> float"),
    ("Plane.axisCoordinate.fset", "(self, arg: float, /) -> None"),
    ("Plane.orientation.fget", "(self) -> quorvex.Direction"),
    ("Plane.orientation.fset", "(self, arg: quorvex.Direction, /) -> None"),
    (
        "Plane.normal",
        "normal(self, returnFlipped: bool = False) -> list[float]\n\n"
        "Returns the normal vector for this plane.",
    ),
    (
        "Plane.originPoint",
        "originPoint(self) -> list[float]\n\nReturns the origin point of the plane.",
    ),
    (
        "Plane.rayPlaneIntersection",
        f"rayPlaneIntersection(self, origin: {POINT}, inverseRay: {POINT}) -> float\n\n"
        "Intersects a ray with the plane.",
    ),
    ("Plane.__eq__", "__eq__(self, arg: quorvex.Plane, /) -> bool"),
    # ---- Box ----
    ("Box.__init__", "__init__(self) -> None"),
    ("Box.minPoint.fget", "(self) -> list[float]"),
    ("Box.minPoint.fset", f"(self, arg: {POINT}, /) -> None"),
    ("Box.maxPoint.fget", "(self) -> list[float]"),
    ("Box.maxPoint.fset", f"(self, arg: {POINT}, /) -> None"),
    (
        "Box.rayBoxIntersection",
        f"rayBoxIntersection(self, origin: {POINT}, inverseRay: {POINT}) -> tuple[float, float]"
        "\n\nCalculates the intersection points of a ray and a box.",
    ),
    ("Box.surfaceArea", "surfaceArea(self) -> float\n\nCalculates the surface area of a box."),
    (
        "Box.splitBox",
        "splitBox(self, plane: quorvex.Plane) -> tuple[quorvex.Box, quorvex.Box]\n\n"
        "Splits this box into two new boxes.",
    ),
    (
        "Box.clipToVoxel",
        f"clipToVoxel(self, points: {SEQ}[{POINT}]) -> list[list[float]]\n\n"
        "Clips vertices to this box.",
    ),
    # ---- KDTree ----
    (
        "KDTree.__init__",
        f"__init__(self, vertices: {SEQ}[{POINT}], faces: {SEQ}[{SEQ}[int]], "
        "algorithm: quorvex.PlaneSelectionAlgorithm = PlaneSelectionAlgorithm.LOG) -> None\n"
        "__init__(self, nodeFilePath: str, faceFilePath: str, "
        "algorithm: quorvex.PlaneSelectionAlgorithm = PlaneSelectionAlgorithm.LOG) -> None",
    ),
    (
        "KDTree.countIntersections",
        f"countIntersections(self, origin: {POINT}, ray: {POINT}) -> int\n\n"
        "Count intersections of a ray with the KDTree.",
    ),
    (
        "KDTree.getIntersections",
        f"getIntersections(self, origin: {POINT}, ray: {POINT}) -> list[list[float]]\n\n"
        "Get intersection points of a ray with the KDTree.",
    ),
    (
        "KDTree.prebuildTree",
        "prebuildTree(self) -> quorvex.KDTree\n\nPrebuild the KDTree for faster queries.",
    ),
    ("KDTree.printTree", "printTree(self) -> None\n\nPrint the KDTree structure."),
    ("KDTree.__str__", "__str__(self) -> str\n\nString representation of the KDTree."),
    (
        "KDTree.planes",
        "planes(self) -> collections.abc.Iterator[tuple[quorvex.Plane, quorvex.Box]]\n\n"
        "Iterate over the planes in the KDTree.",
    ),
    (
        "KDTree.geometry",
        "geometry(self) -> collections.abc.Iterator[quorvex.GeometryObject]\n\n"
        "Get the geometry objects of the KDTree.",
    ),
    # ---- Iterator types ----
    ("plane_iterator.__iter__", "__iter__(self) -> object"),
    ("plane_iterator.__next__", "__next__(self) -> tuple[quorvex.Plane, quorvex.Box]"),
    ("geometry_iterator.__iter__", "__iter__(self) -> object"),
    ("geometry_iterator.__next__", "__next__(self) -> quorvex.GeometryObject"),
]


@pytest.fixture(scope="module", autouse=True)
def iterator_types():
    tree = quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, NOTREE)
    tree.planes()
    tree.geometry()


def resolve(path):
    target = quorvex
    for part in path.split("."):
        target = getattr(target, part)
    return target


@pytest.mark.parametrize("path, doc", DOCS, ids=[path for path, _ in DOCS])
def test_doc(path, doc):
    assert resolve(path).__doc__ == doc


@pytest.mark.parametrize(
    "path",
    ["Plane.axisCoordinate", "Plane.orientation", "Box.minPoint", "Box.maxPoint"],
)
def test_properties_are_read_write_without_docstring_of_their_own(path):
    prop = resolve(path)
    assert isinstance(prop, property)
    assert prop.fdel is None
    # A property shows its getter's signature and nothing more.
    assert prop.__doc__ == prop.fget.__doc__
