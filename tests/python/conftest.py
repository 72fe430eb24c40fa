"""Shared meshes, rays and a pure-Python brute-force oracle for the ray queries."""

import math
import random
import re
import sys

import pytest

import quorvex

ALGORITHMS = list(quorvex.PlaneSelectionAlgorithm)
# The one-leaf tree: tests that do not depend on the splits use it.
NOTREE = quorvex.PlaneSelectionAlgorithm.NOTREE

TRIANGLE_VERTICES = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
TRIANGLE_FACES = [[0, 1, 2]]

# Thresholds of the leaf's ray test: a determinant or ray parameter this close to zero is no
# hit, and a point object is hit when the ray's line passes within this squared distance.
PARALLEL_EPSILON = 1e-14
HIT_EPSILON = 1e-14
POINT_HIT_DISTANCE_SQUARED = 0.01
# Edges and corners count within the rounding of the barycentric coordinates: this many units
# of rounding of the products they come from over |det|, and never more than the limit; a hit
# that close to an edge lies on it. A crossing whose coordinates round by more than UNPLACEABLE
# that way is no hit. A hit's error bound counts BOUND_UNITS of rounding of the magnitudes it is
# computed from.
EDGE_ROUNDING_UNITS = 4 * sys.float_info.epsilon
EDGE_MARGIN_LIMIT = 1e-6
UNPLACEABLE = 1e-4
BOUND_UNITS = 64 * sys.float_info.epsilon
# A vertex this many units of rounding of the largest coordinate magnitude (of it and the edge's
# ends) from an edge lies on it: a T-junction.
ON_EDGE_UNITS = 16 * sys.float_info.epsilon


@pytest.fixture(params=ALGORITHMS, ids=lambda algorithm: algorithm.name)
def algorithm(request):
    return request.param


# ---- Log lines, read at the file-descriptor level ----

LOG_LINE = re.compile(
    r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[KDTREE_LOGGER\] \[(\w+)\] (.*)$"
)


def logged(capfd):
    out = capfd.readouterr().out
    lines = [LOG_LINE.match(line) for line in out.splitlines()]
    assert all(lines), out
    return [(m.group(1), m.group(2)) for m in lines]


# ---- Meshes ----


def tetrahedron():
    vertices = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    faces = [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
    return vertices, faces


def uv_sphere(rings, segments, radius=1.0, center=(0.0, 0.0, 0.0)):
    """A closed triangulated sphere: two poles and `rings - 1` circles of `segments` vertices."""
    cx, cy, cz = center
    vertices = [[cx, cy, cz + radius]]
    for ring in range(1, rings):
        theta = math.pi * ring / rings
        for segment in range(segments):
            phi = 2.0 * math.pi * segment / segments
            vertices.append(
                [
                    cx + radius * math.sin(theta) * math.cos(phi),
                    cy + radius * math.sin(theta) * math.sin(phi),
                    cz + radius * math.cos(theta),
                ]
            )
    vertices.append([cx, cy, cz - radius])
    south = len(vertices) - 1

    def ring_vertex(ring, segment):
        return 1 + (ring - 1) * segments + segment % segments

    faces = []
    for segment in range(segments):
        faces.append([0, ring_vertex(1, segment), ring_vertex(1, segment + 1)])
    for ring in range(1, rings - 1):
        for segment in range(segments):
            a, b = ring_vertex(ring, segment), ring_vertex(ring, segment + 1)
            c, d = ring_vertex(ring + 1, segment), ring_vertex(ring + 1, segment + 1)
            faces.append([a, c, d])
            faces.append([a, d, b])
    for segment in range(segments):
        faces.append([ring_vertex(rings - 1, segment + 1), ring_vertex(rings - 1, segment), south])
    return vertices, faces


def icosphere(subdivisions):
    """The unit icosahedron with each triangle split into four `subdivisions` times, every
    vertex pushed out to the unit sphere; the six on the axes lie exactly on them."""
    golden = (1.0 + math.sqrt(5.0)) / 2.0
    corners = [(-1, golden, 0), (1, golden, 0), (-1, -golden, 0), (1, -golden, 0),
               (0, -1, golden), (0, 1, golden), (0, -1, -golden), (0, 1, -golden),
               (golden, 0, -1), (golden, 0, 1), (-golden, 0, -1), (-golden, 0, 1)]
    faces = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
             [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
             [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]

    def on_sphere(point):
        length = math.sqrt(sum(c * c for c in point))
        return [c / length for c in point]

    vertices = [on_sphere(corner) for corner in corners]
    for _ in range(subdivisions):
        midpoints = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in midpoints:
                midpoints[key] = len(vertices)
                vertices.append(on_sphere([(p + q) / 2 for p, q in zip(vertices[a], vertices[b])]))
            return midpoints[key]

        split = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            split += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        faces = split
    return vertices, faces


def cube_grid(nx, ny, nz):
    """Unit cubes of two triangles per face on an integer grid: many hits on shared edges,
    corners and in the planes that the searches like to split at."""
    vertices, faces = [], []
    corners = [(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)]
    # The two triangles of each face, by corner number (bit 2: x, bit 1: y, bit 0: z).
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    for i in range(nx):
        for j in range(ny):
            for k in range(nz):
                base = len(vertices)
                vertices += [[float(i + x), float(j + y), float(k + z)] for x, y, z in corners]
                for a, b, c, d in quads:
                    faces += [[base + a, base + b, base + c], [base + a, base + c, base + d]]
    return vertices, faces


def grid_rays():
    """Axis-aligned rays on grid lines and half-way between them, and diagonals through corners."""
    rays = []
    for a in (0.0, 0.5, 1.0, 2.0, 2.5):
        for b in (0.0, 0.5, 1.0, 3.0):
            rays += [([-1.0, a, b], [1.0, 0.0, 0.0]), ([a, -1.0, b], [0.0, 1.0, 0.0])]
            rays += [([a, b, 5.0], [0.0, -0.0, -1.0]), ([a, 9.0, b], [0.0, -2.0, 0.0])]
    rays += [([-1.0, -1.0, -1.0], [1.0, 1.0, 1.0]), ([5.0, -1.0, 0.5], [-1.0, 1.0, 0.0])]
    return rays


def triangle_soup(triangle_count, point_count, seed):
    """Random triangles of mixed sizes in [0, 10]^3, some of them thin, plus point objects."""
    rng = random.Random(seed)
    vertices, faces = [], []
    for _ in range(triangle_count):
        anchor = [rng.uniform(0.0, 10.0) for _ in range(3)]
        size = rng.choice([0.2, 1.0, 3.0])
        for _ in range(3):
            vertices.append([a + rng.uniform(-size, size) for a in anchor])
        faces.append([len(vertices) - 3, len(vertices) - 2, len(vertices) - 1])
    for _ in range(point_count):
        vertices.append([rng.uniform(0.0, 10.0) for _ in range(3)])
        faces.append([len(vertices) - 1])
    return vertices, faces


def combined_mesh():
    """A sphere and a soup sharing one vertex list: closed surfaces, clutter and points."""
    sphere_vertices, sphere_faces = uv_sphere(12, 16, radius=2.5, center=(5.0, 5.0, 5.0))
    soup_vertices, soup_faces = triangle_soup(220, 25, seed=7)
    offset = len(sphere_vertices)
    faces = sphere_faces + [[index + offset for index in face] for face in soup_faces]
    return sphere_vertices + soup_vertices, faces


def t_junction_box(cells, scale=1.0, offset=(0.0, 0.0, 0.0)):
    """The box [0, 2] x [0, 1] x [0, 1], each side a grid of its own cut into triangles, then
    scaled and moved. `cells[2 * axis + high]` gives the side's cells along (axis + 1) % 3 and
    (axis + 2) % 3. Where two sides' grids differ along their common edge, the finer side's
    vertices lie inside the other side's edges (T-junctions). Returns the vertices, the faces,
    the T vertices, the edges they split (as pairs of points) and the centre."""
    size = (2.0, 1.0, 1.0)
    index = {}
    faces = []
    for side, (na, nb) in enumerate(cells):
        normal, a, b = side // 2, (side // 2 + 1) % 3, (side // 2 + 2) % 3

        def corner(i, j):
            p = [0.0, 0.0, 0.0]
            p[normal] = size[normal] if side % 2 else 0.0
            p[a] = size[a] * i / na
            p[b] = size[b] * j / nb
            return index.setdefault(tuple(p), len(index))

        for i in range(na):
            for j in range(nb):
                faces.append([corner(i, j), corner(i + 1, j), corner(i + 1, j + 1)])
                faces.append([corner(i, j), corner(i + 1, j + 1), corner(i, j + 1)])
    local = sorted(index, key=index.get)

    def place(p):
        return [o + scale * c for o, c in zip(offset, p)]

    # The box's edges are axis-aligned: a vertex splits one when it agrees with both ends on two
    # axes and lies strictly between them on the third.
    t_vertices, split_edges = set(), set()
    for face in faces:
        for k in range(3):
            p, q = local[face[k]], local[face[(k + 1) % 3]]
            for v in local:
                along = [d for d in range(3) if p[d] != q[d]]
                if len(along) == 1 and all(v[d] == p[d] for d in range(3) if d != along[0]):
                    if min(p[along[0]], q[along[0]]) < v[along[0]] < max(p[along[0]], q[along[0]]):
                        t_vertices.add(v)
                        split_edges.add(tuple(sorted((p, q))))
    return (
        [place(p) for p in local],
        faces,
        [place(v) for v in sorted(t_vertices)],
        [(place(p), place(q)) for p, q in sorted(split_edges)],
        place((1.0, 0.5, 0.5)),
    )


# The side cells of the T-junction boxes: one T in each of two edges of the cut top; Ts from
# both faces in an edge, at different places; three Ts in an edge.
T_JUNCTION_BOXES = {
    "one_T_per_edge": [(1, 1)] * 5 + [(2, 1)],
    "Ts_on_both_sides": [(2, 1), (1, 2), (2, 3), (1, 1), (1, 2), (1, 2)],
    "three_Ts_in_an_edge": [(1, 1)] * 5 + [(4, 1)],
}
# Where the boxes are put: scaled, and moved along no axis so that no coordinate stays round.
PLACEMENTS = {
    "as_made": (1.0, (0.0, 0.0, 0.0)),
    "scaled_1e-3": (1e-3, (0.0, 0.0, 0.0)),
    "scaled_1e3": (1e3, (0.0, 0.0, 0.0)),
    "moved_1e4": (1.0, (7071.0678118654755, -5000.123456789, 4999.87654321)),
    "moved_2.5e5": (1.0, (-254678.83940292412, -1302.4349253322584, 3905.7490725494258)),
}


def t_junction_rays(vertices, faces, t_vertices, split_edges, centre, count, seed):
    """Rays (origin, direction, count) through T vertices, through points of the edges they split
    and into faces away from their edges, from inside the box (one crossing) and from outside,
    entering there (two); and rays (count None) from vertices and points of edges."""
    rng = random.Random(seed)

    def lerp(a, b, s):
        return [x + s * (y - x) for x, y in zip(a, b)]

    def into_face():
        a, b, c = (vertices[i] for i in rng.choice(faces))
        u, v = rng.random(), rng.random()
        if u + v > 1.0:
            u, v = 1.0 - u, 1.0 - v
        u, v = 0.01 + 0.97 * u, 0.01 + 0.97 * v
        return [x + u * (y - x) + v * (z - x) for x, y, z in zip(a, b, c)]

    targets = {
        "T vertex": lambda: list(rng.choice(t_vertices)),
        "split edge": lambda: lerp(*rng.choice(split_edges), 0.02 + 0.96 * rng.random()),
        "face": into_face,
    }
    rays = []
    for target in targets.values():
        for r in range(count):
            point = target()
            inside = lerp(centre, rng.choice(vertices), 0.7 * rng.random())
            if r % 2 == 0:
                rays.append((inside, _sub(point, inside), 1))
            else:
                outside = lerp(point, inside, -0.25 - 1.75 * rng.random())
                rays.append((outside, _sub(point, outside), 2))
    for r in range(count):
        a, b = (vertices[i] for i in rng.sample(rng.choice(faces), 2))
        origin = a if r % 2 == 0 else lerp(a, b, rng.random())
        direction = [0.0, 0.0, 0.0]
        direction[r % 3] = 1.0 if r % 4 < 2 else -1.0
        if r % 5 == 4:
            direction = _sub(into_face(), origin)
        rays.append((origin, direction, None))
    return rays


def random_rays(count, seed, low=-2.0, high=12.0):
    """Rays from around the mesh's box; every eighth one runs along an axis."""
    rng = random.Random(seed)
    rays = []
    for i in range(count):
        origin = [rng.uniform(low, high) for _ in range(3)]
        if i % 8 == 0:
            direction = [0.0, 0.0, 0.0]
            direction[rng.randrange(3)] = rng.choice([-1.0, 1.0]) * rng.uniform(0.5, 3.0)
        else:
            direction = [rng.gauss(0.0, 1.0) for _ in range(3)]
        rays.append((origin, direction))
    return rays


@pytest.fixture(scope="session")
def cross_check_case():
    """The combined mesh, a few thousand rays and the oracle's answer for each ray."""
    vertices, faces = combined_mesh()
    rays = random_rays(2000, seed=11)
    expected = [brute_force_intersections(vertices, faces, o, r) for o, r in rays]
    return vertices, faces, rays, expected


# ---- Brute-force oracle: every face against the ray ----


def _sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def _dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def _cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def _norm(a):
    return max(abs(a[0]), abs(a[1]), abs(a[2]))


def ray_triangle(origin, ray, v0, v1, v2):
    """Moller-Trumbore: edges and corners count, within what rounding can explain; hits at or
    behind the origin do not, nor crossings the rounding leaves unplaced. A hit is (point, error bound, the corners that define where on the
    face it lies: all three inside it, two on an edge, one at a corner)."""
    e1, e2 = _sub(v1, v0), _sub(v2, v0)
    p = _cross(ray, e2)
    det = _dot(e1, p)
    r, n1, n2 = _norm(ray), _norm(e1), _norm(e2)
    if -PARALLEL_EPSILON < det < PARALLEL_EPSILON:
        return None
    inv = 1.0 / det
    s = _sub(origin, v0)
    u = _dot(s, p) * inv
    q = _cross(s, e1)
    v = _dot(ray, q) * inv
    sn = _norm(s)
    rounding = EDGE_ROUNDING_UNITS * r * (sn * (n1 + n2) + n1 * n2) * abs(inv)
    if not rounding <= UNPLACEABLE:
        return None
    margin = min(rounding, EDGE_MARGIN_LIMIT)
    if not (-margin <= u <= 1.0 + margin and v >= -margin and u + v <= 1.0 + margin):
        return None
    t = _dot(e2, q) * inv
    if not t > HIT_EPSILON:
        return None
    hit = (origin[0] + t * ray[0], origin[1] + t * ray[1], origin[2] + t * ray[2])
    if not all(math.isfinite(c) for c in hit):
        return None
    along = abs(t) * r
    bound = BOUND_UNITS * (_norm(origin) + along) + r * (
        BOUND_UNITS * (n1 * n2) * (sn + along + max(n1, n2)) / abs(det)
    )
    # A corner stays unless the hit lies on the edge opposite it.
    opposite = {tuple(v0): u + v >= 1.0 - margin, tuple(v1): u <= margin, tuple(v2): v <= margin}
    corners = tuple(sorted(corner for corner, on_opposite in opposite.items() if not on_opposite))
    return hit, bound, (False, corners)


def ray_point(origin, ray, point):
    """The foot of the perpendicular when the ray passes close to the point, ahead of its origin;
    a point object's hit is a place of its own."""
    t = -_dot(_sub(origin, point), ray) / _dot(ray, ray)
    if not t > HIT_EPSILON:
        return None
    foot = [origin[0] + t * ray[0], origin[1] + t * ray[1], origin[2] + t * ray[2]]
    offset = _sub(foot, point)
    if _dot(offset, offset) <= POINT_HIT_DISTANCE_SQUARED:
        return tuple(foot), 0.0, (True, (tuple(point),))
    return None


def inside_edge(vertex, a, b):
    """Whether the vertex lies strictly between a and b, within the rounding of the three."""
    along = _sub(b, a)
    length_squared = _dot(along, along)
    if length_squared == 0.0:
        return False
    s = _dot(_sub(vertex, a), along) / length_squared
    if not 0.0 < s < 1.0:
        return False
    foot = [a[0] + s * along[0], a[1] + s * along[1], a[2] + s * along[2]]
    size = max(_norm(a), _norm(b), _norm(vertex))
    return _norm(_sub(vertex, foot)) <= ON_EDGE_UNITS * size


def places_touch(first, second):
    """Two places (sorted corners) touch when they share a corner, or a corner of one lies inside
    an edge (two corners) of the other: a T-junction."""
    if set(first) & set(second):
        return True
    for one, other in ((first, second), (second, first)):
        for i, a in enumerate(other):
            for b in other[i + 1:]:
                if any(inside_edge(vertex, a, b) for vertex in one):
                    return True
    return False


def merge_crossings(hits, origin, ray):
    """Hits at one place (the same corners, by coordinates) are one crossing, reaching as far
    from its smallest point as its hits and their bounds do. Places along the ray (earliest hit
    on the axis the ray advances fastest along, then smallest point, then place) join the
    crossing before them when they touch its first place and their smallest points lie within
    the sum of their reaches; each crossing is its smallest point."""
    axis = max(range(3), key=lambda d: (abs(ray[d]), -d))
    sign = -1.0 if ray[axis] < 0 else 1.0
    places = {}
    for point, bound, place in hits:
        places.setdefault(place, []).append((point, bound))
    ordered = []
    for key, members in places.items():
        smallest = min(point for point, _ in members)
        reach = max(bound + _norm(_sub(point, smallest)) for point, bound in members)
        start = min(sign * (point[axis] - origin[axis]) for point, _ in members)
        ordered.append((start, smallest, key, reach))
    ordered.sort(key=lambda place: place[:3])

    def copies(first, later):
        (_, first_smallest, (first_point_object, first_corners), first_reach) = first
        (_, later_smallest, (later_point_object, later_corners), later_reach) = later
        if first_point_object or later_point_object:
            return False
        near = _norm(_sub(first_smallest, later_smallest)) <= first_reach + later_reach
        return near and places_touch(first_corners, later_corners)

    crossings = []
    anchor = None
    for place in ordered:
        if anchor is not None and copies(anchor, place):
            crossings[-1] = min(crossings[-1], place[1])
        else:
            anchor = place
            crossings.append(place[1])
    return crossings


def brute_force_intersections(vertices, faces, origin, ray):
    """Sorted distinct hit points of the ray with every face, as lists."""
    hits = set()
    for face in faces:
        if len(face) == 3:
            hit = ray_triangle(origin, ray, *(vertices[i] for i in face))
        else:
            hit = ray_point(origin, ray, vertices[face[0]])
        if hit is not None:
            hits.add(hit)
    return [list(point) for point in sorted(merge_crossings(hits, origin, ray))]
