"""Plane, Box and GeometryObject through Python."""

import math

import pytest

import quorvex
from conftest import NOTREE, TRIANGLE_FACES, TRIANGLE_VERTICES

Direction = quorvex.Direction
INF = math.inf


def make_plane(coordinate, orientation):
    plane = quorvex.Plane()
    plane.axisCoordinate = coordinate
    plane.orientation = orientation
    return plane


def make_box(low, high):
    box = quorvex.Box()
    box.minPoint = low
    box.maxPoint = high
    return box


# ---- Plane ----


def test_default_plane():
    plane = quorvex.Plane()
    assert (plane.axisCoordinate, plane.orientation) == (0.0, Direction.X)
    assert type(plane.axisCoordinate) is float
    assert plane == quorvex.Plane()


@pytest.mark.parametrize(
    "a, b, equal",
    [
        ((1.0, Direction.Y), (1.0, Direction.Y), True),
        ((0.0, Direction.X), (1e-16, Direction.X), True),
        ((0.0, Direction.X), (1e-15, Direction.X), False),
        ((2.0, Direction.X), (2.0, Direction.Z), False),
    ],
)
def test_plane_equality_uses_the_tolerance_and_the_axis(a, b, equal):
    assert (make_plane(*a) == make_plane(*b)) is equal
    assert (make_plane(*a) != make_plane(*b)) is not equal


@pytest.mark.parametrize(
    "orientation, normal",
    [
        (Direction.X, [1.0, 0.0, 0.0]),
        (Direction.Y, [0.0, 1.0, 0.0]),
        (Direction.Z, [0.0, 0.0, 1.0]),
    ],
)
def test_plane_normal_and_origin_point(orientation, normal):
    plane = make_plane(2.5, orientation)
    assert plane.normal() == normal
    flipped = plane.normal(returnFlipped=True)
    assert flipped == [-c for c in normal]
    # The zero components stay positive zeros when flipped.
    assert [math.copysign(1.0, c) for c in flipped if c == 0.0] == [1.0, 1.0]
    assert plane.originPoint() == [2.5 * c for c in normal]


def test_ray_plane_intersection_takes_the_inverse_ray():
    plane = make_plane(3.0, Direction.Y)
    assert plane.rayPlaneIntersection([0, 1, 0], [INF, 0.5, INF]) == 1.0
    assert plane.rayPlaneIntersection(origin=[0, 5, 0], inverseRay=[1, -2, 1]) == 4.0


def test_properties_store_any_value_unchecked():
    plane = make_plane(math.nan, Direction.Z)
    assert math.isnan(plane.axisCoordinate)
    box = make_box([1, 1, 1], [-1, -1, -1])
    assert (box.minPoint, box.maxPoint) == ([1.0, 1.0, 1.0], [-1.0, -1.0, -1.0])


# ---- Box ----


def test_default_box_and_fresh_corner_lists():
    box = quorvex.Box()
    assert box.minPoint == box.maxPoint == [0.0, 0.0, 0.0]
    box.minPoint[0] = 5.0
    assert box.minPoint == [0.0, 0.0, 0.0]
    assert box.minPoint is not box.minPoint
    box.maxPoint = (1, 2, 3)
    assert box.maxPoint == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "origin, inverse_ray, expected",
    [
        ([-1, 0.5, 0.5], [1, INF, INF], (1.0, 2.0)),
        ([0.5, 0.5, 3], [INF, INF, -1], (2.0, 3.0)),
        # A miss still answers with its parameters: entry after exit.
        ([-1, 5, 0.5], [1, INF, INF], (1.0, -INF)),
    ],
)
def test_ray_box_intersection(origin, inverse_ray, expected):
    result = make_box([0, 0, 0], [1, 1, 1]).rayBoxIntersection(origin, inverse_ray)
    assert type(result) is tuple
    assert result == expected


def test_surface_area():
    assert make_box([0, 0, 0], [1, 2, 3]).surfaceArea() == 22.0
    assert quorvex.Box().surfaceArea() == 0.0


def test_split_box_gives_two_new_boxes_and_keeps_its_own():
    box = make_box([0, 0, 0], [4, 2, 2])
    lesser, greater = box.splitBox(make_plane(1.0, Direction.X))
    assert (lesser.minPoint, lesser.maxPoint) == ([0.0, 0.0, 0.0], [1.0, 2.0, 2.0])
    assert (greater.minPoint, greater.maxPoint) == ([1.0, 0.0, 0.0], [4.0, 2.0, 2.0])
    assert lesser is not greater and box not in (lesser, greater)
    assert (box.minPoint, box.maxPoint) == ([0.0, 0.0, 0.0], [4.0, 2.0, 2.0])
    lesser.maxPoint = [9, 9, 9]
    assert box.maxPoint == [4.0, 2.0, 2.0]


def test_clip_to_voxel():
    box = make_box([0, 0, 0], [1, 1, 1])
    assert box.clipToVoxel([]) == []
    assert box.clipToVoxel([[0.5, 0.25, 0.75]]) == [[0.5, 0.25, 0.75]]
    clipped = box.clipToVoxel(points=[[-1, 0.5, 0.5], [2, 0.5, 0.5], [0.5, 0.5, 2]])
    assert clipped
    assert all(0.0 <= c <= 1.0 for point in clipped for c in point)
    with pytest.raises(RuntimeError) as caught:
        box.clipToVoxel([[2, 2, 2]])
    assert (
        str(caught.value)
        == "Algorithmic Error! Single Point outside the voxel passed to Box::clipToVoxel"
    )


# ---- GeometryObject ----


def test_geometry_object_hands_out_copies_and_outlives_its_tree():
    vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [5, 5, 5]]
    tree = quorvex.KDTree(vertices, [[0, 1, 2], [3]], NOTREE)
    triangle, point = list(tree.geometry())
    del tree
    assert triangle.vertex_indices() == [0, 1, 2]
    assert triangle.vertices() == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
    assert point.vertices() == [[5.0, 5.0, 5.0]]
    # The tree copied the vertices: changing the caller's lists changes nothing.
    vertices[3][0] = 7
    assert point.vertices() == [[5.0, 5.0, 5.0]]
    listed = triangle.vertex_indices()
    listed.append(9)
    assert triangle.vertex_indices() == [0, 1, 2]


def test_geometry_objects_are_independent_copies():
    tree = quorvex.KDTree(TRIANGLE_VERTICES, TRIANGLE_FACES, NOTREE)
    first, second = next(tree.geometry()), next(tree.geometry())
    assert first is not second
    assert first.vertices() == second.vertices()
    with pytest.raises(AttributeError):
        first.objectId  # noqa: B018
