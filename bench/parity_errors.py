"""Inside/outside by the parity of countIntersections, counted as a user would try it, with the
query rate of each scenario:
- a closed 100k-triangle torus (R = 1, r = 0.4), rays along +x, +y and (1, 1, 0) from a
  61 x 61 x 21 grid of points, against the analytic inside test (rays from points within 0.01
  of the tube, and tangent rays, in the tube's tangent planes z = +-0.4 or touching its
  silhouette, are left out: parity means nothing there);
- UV spheres of 30, 100 and 500 segments: the ray through both poles and the rays from the
  centre through every vertex;
- grazing rays: through random points of random edges of a UV sphere (30 rings, 60 segments),
  at 1e-1 down to 1e-6 rad to one of the edge's faces, from outside (2 crossings) and from just
  inside (1), by angle;
- fan cones of 200, 2,000 and 20,000 faces at the apex, written apex first and apex last: rays
  through the apex and through points of its edges, from inside (1) and from outside (2);
- far geometry: a unit cube along +x from 1e10 away (2) and from 1e13 and 1e14 away (0: the
  leaf test cannot place crossings seen from that far), a slab 0.05 thick from 5e10 away (2) and
  from 1e12 away (0), the slab with a face or a point object 1e12 away that the ray misses (2),
  100 squares 1e-13 apart (100), rays through the corners of faces of no area (0), and a ground
  triangle 1e14 to 1e17 across beneath four unit cubes, rays onto the ground beside them (1);
- T-junctions: boxes whose sides are grids of their own (one T in each of two edges, Ts from
  both faces in one edge, three Ts in an edge, a top of three squares), as made, scaled by 1e-3
  and 1e3 and moved 1e4 and 2.5e5 away: rays through the T vertices and through points of the
  edges they split, from inside (1) and from outside (2);
- far boxes: the box with Ts from both faces at 100 random places up to 2.5e5 from the origin
  on each axis, rays into points of its faces at least 0.01 inside every edge and at least 6
  degrees off the face's plane, from inside (1) and from outside (2).
With every algorithm where the counts may differ between them, after prebuildTree.

    .venv/bin/python bench/parity_errors.py [--against OTHER_SITE_PACKAGES]

With --against, the same counts for a second build of the module, in the same run.
"""

import argparse
import json
import math
import os
import random
import subprocess
import sys
import time

from python_queries import uv_sphere

MAJOR, MINOR = 1.0, 0.4
RINGS, SIDES = 250, 200  # 2 * RINGS * SIDES = 100,000 triangles
DIRECTIONS = {"+x": (1.0, 0.0, 0.0), "+y": (0.0, 1.0, 0.0), "(1, 1, 0)": (1.0, 1.0, 0.0)}


def torus():
    vertices = []
    for i in range(RINGS):
        theta = 2.0 * math.pi * i / RINGS
        for j in range(SIDES):
            phi = 2.0 * math.pi * j / SIDES
            radius = MAJOR + MINOR * math.cos(phi)
            vertices.append(
                [radius * math.cos(theta), radius * math.sin(theta), MINOR * math.sin(phi)]
            )

    def at(i, j):
        return (i % RINGS) * SIDES + j % SIDES

    faces = []
    for i in range(RINGS):
        for j in range(SIDES):
            faces += [[at(i, j), at(i + 1, j), at(i + 1, j + 1)]]
            faces += [[at(i, j), at(i + 1, j + 1), at(i, j + 1)]]
    return vertices, faces


ALGORITHMS = ("NOTREE", "QUADRATIC", "LOGSQUARED", "LOG")


def sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def add(a, b):
    return [a[0] + b[0], a[1] + b[1], a[2] + b[2]]


def scale(a, s):
    return [a[0] * s, a[1] * s, a[2] * s]


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def unit(a):
    return scale(a, 1.0 / math.sqrt(dot(a, a)))


def wrong_counts(quorvex, vertices, faces, rays, algorithms=ALGORITHMS):
    """How many (ray, expected count) pairs each algorithm gets wrong, and its rays per second."""
    results = {}
    for name in algorithms:
        tree = quorvex.KDTree(vertices, faces, getattr(quorvex.PlaneSelectionAlgorithm, name))
        tree.prebuildTree()
        start = time.perf_counter()
        wrong = sum(tree.countIntersections(o, d) != expected for o, d, expected in rays)
        results[name] = (wrong, len(rays) / (time.perf_counter() - start))
    return results


def report(results, tested):
    wrong = {name: w for name, (w, _) in results.items()}
    rate = min(r for _, r in results.values())
    if len(set(wrong.values())) == 1:
        text = f"{next(iter(wrong.values()))} wrong of {tested}"
    else:
        text = ", ".join(f"{name} {w}" for name, w in wrong.items()) + f" wrong of {tested}"
    return f"{text} ({rate:.0f} rays/s or more)"


def grazing_rays(vertices, faces, angle, count, rng):
    """Rays across shared edges of a convex mesh at `angle` to one face, and their counts."""
    edges = {}
    for face in faces:
        for k in range(3):
            edges.setdefault(tuple(sorted((face[k], face[(k + 1) % 3]))), []).append(face)
    keys = sorted(edges)
    normals = []
    for face in faces:
        n = unit(cross(sub(vertices[face[1]], vertices[face[0]]), sub(vertices[face[2]], vertices[face[0]])))
        normals.append((n if dot(n, vertices[face[0]]) > 0 else scale(n, -1.0), vertices[face[0]]))
    rays = []
    while len(rays) < count:
        a_index, b_index = keys[rng.randrange(len(keys))]
        face = rng.choice(edges[(a_index, b_index)])
        a, b = vertices[a_index], vertices[b_index]
        c = vertices[sum(face) - a_index - b_index]
        normal = unit(cross(sub(vertices[face[1]], vertices[face[0]]), sub(vertices[face[2]], vertices[face[0]])))
        if dot(normal, a) < 0:
            normal = scale(normal, -1.0)
        along = unit(sub(b, a))
        into = unit(sub(sub(c, a), scale(along, dot(sub(c, a), along))))
        turn = 1.2 * (rng.random() - 0.5)
        in_plane = add(scale(into, math.cos(turn)), scale(along, math.sin(turn)))
        d = add(scale(in_plane, math.cos(angle)), scale(normal, -math.sin(angle)))
        p = add(a, scale(sub(b, a), 0.05 + 0.9 * rng.random()))
        if len(rays) % 2 == 0:
            rays.append((sub(p, scale(d, 0.5 if len(rays) % 4 == 0 else 2.0)), d, 2))
            continue
        depth = 1e-12
        origin = add(p, scale(d, 4.0 * depth / math.sin(angle)))
        if all(dot(n, sub(origin, v)) < -depth for n, v in normals):
            rays.append((origin, scale(d, -1.0), 1))
    return rays


def cone(segments, apex_first):
    vertices = [[0.0, 0.0, 1.0], [0.0, 0.0, 0.0]]
    vertices += [
        [0.5 * math.cos(2 * math.pi * i / segments), 0.5 * math.sin(2 * math.pi * i / segments), 0.0]
        for i in range(segments)
    ]
    faces = []
    for i in range(segments):
        a, b = 2 + i, 2 + (i + 1) % segments
        faces += [[0, a, b] if apex_first else [a, b, 0], [1, b, a]]
    return vertices, faces


def cone_rays(vertices, count, rng):
    segments = len(vertices) - 2
    rays = []
    for r in range(count):
        target = vertices[0]
        if r % 4 >= 2:
            base = vertices[2 + rng.randrange(segments)]
            target = add(vertices[0], scale(sub(base, vertices[0]), 0.05 + 0.9 * rng.random()))
        z = 0.05 + 0.8 * rng.random()
        radius = 0.5 * (1 - z) * 0.9 * math.sqrt(rng.random())
        phi = 2 * math.pi * rng.random()
        inside = [radius * math.cos(phi), radius * math.sin(phi), z]
        if r % 2 == 0:
            rays.append((inside, sub(target, inside), 1))
        else:
            outside = add(target, sub(target, inside))
            rays.append((outside, sub(target, outside), 2))
    return rays


def box(low, high):
    vertices = [
        [high[0] if c & 1 else low[0], high[1] if c & 2 else low[1], high[2] if c & 4 else low[2]]
        for c in range(8)
    ]
    faces = [[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
             [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]]
    return vertices, faces


def gridded_box(size, cells, factor=1.0, offset=(0.0, 0.0, 0.0)):
    """The box [0, size] scaled and moved, each side a grid of its own (side 2 * axis + high has
    cells[side] cells along (axis + 1) % 3 and (axis + 2) % 3), cut into triangles; and its T
    vertices and the edges they split, found in the box's own frame, where they are exact."""
    corners, faces = {}, []
    for side, counts in enumerate(cells):
        axes = (side // 2, (side // 2 + 1) % 3, (side // 2 + 2) % 3)

        def at(i, j):
            p = [0.0, 0.0, 0.0]
            p[axes[0]] = size[axes[0]] * (side % 2)
            p[axes[1]] = size[axes[1]] * i / counts[0]
            p[axes[2]] = size[axes[2]] * j / counts[1]
            return corners.setdefault(tuple(p), len(corners))

        for i in range(counts[0]):
            for j in range(counts[1]):
                faces += [[at(i, j), at(i + 1, j), at(i + 1, j + 1)],
                          [at(i, j), at(i + 1, j + 1), at(i, j + 1)]]
    local = list(corners)
    t_vertices, split_edges = set(), set()
    for face in faces:
        for k in range(3):
            p, q = local[face[k]], local[face[(k + 1) % 3]]
            for v in local:
                # Box edges run along one axis: v splits one when it is strictly between the
                # ends there and equal to them on the other two axes.
                between = [min(a, b) < c < max(a, b) for a, b, c in zip(p, q, v)]
                same = [a == b == c for a, b, c in zip(p, q, v)]
                if sum(between) == 1 and sum(same) == 2:
                    t_vertices.add(v)
                    split_edges.add((p, q))

    def place(p):
        return [o + factor * c for o, c in zip(offset, p)]

    return ([place(p) for p in local], faces, [place(v) for v in sorted(t_vertices)],
            [(place(p), place(q)) for p, q in sorted(split_edges)], place([c / 2 for c in size]))


def lerp(a, b, s):
    return [x + s * (y - x) for x, y in zip(a, b)]


def inside_and_outside(target, inside, rng):
    """From `inside` to a point of the surface (one crossing), and from beyond it, entering
    there (two)."""
    outside = lerp(target, inside, -0.25 - 1.75 * rng.random())
    return [(inside, sub(target, inside), 1), (outside, sub(target, outside), 2)]


def clean_face_rays(vertices, faces, centre, count, rng):
    """Rays into points of faces at least 0.01 inside every edge (barycentric), at least 6 degrees
    off the face's plane, from inside and from outside."""
    rays = []
    while len(rays) < count:
        a, b, c = (vertices[i] for i in rng.choice(faces))
        u, v = rng.random(), rng.random()
        if u + v > 1.0:
            u, v = 1.0 - u, 1.0 - v
        u, v = 0.01 + 0.97 * u, 0.01 + 0.97 * v
        target = add(a, add(scale(sub(b, a), u), scale(sub(c, a), v)))
        inside = lerp(centre, rng.choice(vertices), 0.7 * rng.random())
        normal = unit(cross(sub(b, a), sub(c, a)))
        for origin, direction, expected in inside_and_outside(target, inside, rng):
            if abs(dot(normal, unit(direction))) >= math.sin(math.radians(6)):
                rays.append((origin, direction, expected))
    return rays


# Side cells of boxes with T-junctions: one T in each of two edges of the top; Ts from both
# faces in one edge at different places (and the bottom lying in the boxes the splits make);
# three Ts in an edge; the top of three unit squares of a 3 x 1 x 1 box (two Ts per edge).
T_BOXES = {
    "one T per edge": ((2.0, 1.0, 1.0), [(1, 1)] * 5 + [(2, 1)]),
    "Ts on both sides": ((2.0, 1.0, 1.0), [(2, 1), (1, 2), (2, 3), (1, 1), (1, 2), (1, 2)]),
    "three Ts in an edge": ((2.0, 1.0, 1.0), [(1, 1)] * 5 + [(4, 1)]),
    "top of three squares": ((3.0, 1.0, 1.0), [(1, 1)] * 5 + [(3, 1)]),
}
PLACEMENTS = ((1.0, (0.0, 0.0, 0.0)), (1e-3, (0.0, 0.0, 0.0)), (1e3, (0.0, 0.0, 0.0)),
              (1.0, (7071.0678118654755, -5000.123456789, 4999.87654321)),
              (1.0, (-254678.83940292412, -1302.4349253322584, 3905.7490725494258)))


def pooled(quorvex, cases):
    """wrong_counts summed over several meshes, each (vertices, faces, rays)."""
    wrong, seconds, tested = {name: 0 for name in ALGORITHMS}, {name: 0.0 for name in ALGORITHMS}, 0
    for vertices, faces, rays in cases:
        tested += len(rays)
        for name, (w, rate) in wrong_counts(quorvex, vertices, faces, rays).items():
            wrong[name] += w
            seconds[name] += len(rays) / rate
    return report({name: (wrong[name], tested / seconds[name]) for name in ALGORITHMS}, tested)


def t_junction_cases(quorvex):
    """Rays through T vertices and through points of the edges they split, from inside (1) and
    from outside (2), on each box at each placement; and clean face rays on the box with Ts on
    both sides moved to random places up to 2.5e5 from the origin on each axis."""
    rng = random.Random(8)
    results = {}
    for name, (size, cells) in T_BOXES.items():
        cases = []
        for factor, offset in PLACEMENTS:
            vertices, faces, t_vertices, split_edges, centre = gridded_box(
                size, cells, factor, offset)
            rays = []
            for r in range(150):
                target = (list(rng.choice(t_vertices)) if r % 2 == 0
                          else lerp(*rng.choice(split_edges), 0.02 + 0.96 * rng.random()))
                inside = lerp(centre, rng.choice(vertices), 0.7 * rng.random())
                rays += inside_and_outside(target, inside, rng)
            cases.append((vertices, faces, rays))
        results[f"T-junctions, {name}, through T vertices and split edges"] = pooled(quorvex, cases)
    cases = []
    for _ in range(100):
        offset = [2.5e5 * (2.0 * rng.random() - 1.0) for _ in range(3)]
        vertices, faces, _, _, centre = gridded_box(*T_BOXES["Ts on both sides"], 1.0, offset)
        cases.append((vertices, faces, clean_face_rays(vertices, faces, centre, 200, rng)))
    results["far boxes with Ts on both sides, clean face rays"] = pooled(quorvex, cases)
    return results


def far_cases(quorvex):
    results = {}
    cube = box([0, 0, 0], [1, 1, 1])
    # From 1e11 on the leaf test cannot place the crossings: it finds none.
    for distance, count in ((1e10, 2), (1e13, 0), (1e14, 0)):
        results[f"unit cube from {distance:g} away"] = (
            cube, [([-distance, 0.5, 0.5], [1.0, 0.0, 0.0], count)])
    slab = box([-1, -1, 0], [1, 1, 0.05])
    for distance, count in ((5e10, 2), (1e12, 0)):
        results[f"0.05 slab from {distance:g} away"] = (
            slab, [([0.1, 0.2, distance], [0.0, 0.0, -1.0], count)])
    vertices, faces = slab
    far = [[1e12, 1e12, 1e12], [1e12 + 1, 1e12, 1e12], [1e12, 1e12 + 1, 1e12]]
    near = ([0.1, 0.2, 1.0], [0.0, 0.0, -1.0], 2)
    results["0.05 slab with a point object 1e12 away"] = (
        (vertices + far, faces + [[8]]), [near])
    results["0.05 slab with a face 1e12 away"] = ((vertices + far, faces + [[8, 9, 10]]), [near])
    squares_vertices, squares_faces = [], []
    for k in range(100):
        z = 1e-13 * k
        first = len(squares_vertices)
        squares_vertices += [[0, 0, z], [1, 0, z], [1, 1, z], [0, 1, z]]
        squares_faces += [[first, first + 1, first + 2], [first, first + 2, first + 3]]
    results["100 squares 1e-13 apart"] = (
        (squares_vertices, squares_faces), [([0.3, 0.6, -1.0], [0.0, 0.0, 1.0], 100)])
    rng = random.Random(3)
    flat_vertices, flat_faces, flat_rays = [], [], []
    for s in (100.0, 1000.0):
        for f in range(100):
            a = [s * rng.randint(-64, 64) / 64 for _ in range(3)]
            c = [s * rng.randint(-64, 64) / 64 for _ in range(3)]
            middle = scale(add(a, c), 0.5)
            first = len(flat_vertices)
            flat_vertices += [a, middle if f % 2 == 0 else c, c]
            flat_faces.append([first + (1 if f % 3 == 0 else 0), first + 1, first + 2])
            for corner in flat_vertices[first:]:
                origin = [x + 2 * s * (rng.random() - 0.5) for x in corner]
                flat_rays.append((origin, sub(corner, origin), 0))
    results["rays through corners of faces of no area"] = ((flat_vertices, flat_faces), flat_rays)
    # A ground triangle far larger than the unit cubes standing on it, and rays onto the ground
    # beside the cubes (1).
    ground_rng = random.Random(11)
    for size in (1e14, 1e15, 1e16, 1e17):
        ground_vertices = [[-size, -size, 0.0], [size, -size, 0.0], [0.0, size, 0.0]]
        ground_faces = [[0, 1, 2]]
        for cx, cy in ((-3.0, -3.0), (-3.0, 2.0), (2.0, -3.0), (2.0, 2.0)):
            cube_vertices, cube_faces = box([cx, cy, 0.0], [cx + 1.0, cy + 1.0, 1.0])
            first = len(ground_vertices)
            ground_vertices += cube_vertices
            ground_faces += [[first + i for i in face] for face in cube_faces]
        ground_rays = []
        while len(ground_rays) < 500:
            x, y = ground_rng.uniform(-5, 5), ground_rng.uniform(-5, 5)
            if any(c <= x <= c + 1 for c in (-3.0, 2.0)) or any(c <= y <= c + 1 for c in (-3.0, 2.0)):
                continue
            ground_rays.append(([x, y, 5.0], [0.0, 0.0, -1.0], 1))
        results[f"ground {size:g} across beneath four unit cubes"] = (
            (ground_vertices, ground_faces), ground_rays)
    return {
        name: report(wrong_counts(quorvex, *mesh, rays), len(rays))
        for name, (mesh, rays) in results.items()
    }


def measure():
    import quorvex

    results = {}
    tree = quorvex.KDTree(*torus()).prebuildTree()
    grid = [
        [-1.5 + 3.0 * i / 60, -1.5 + 3.0 * j / 60, -0.5 + 1.0 * k / 20]
        for i in range(61)
        for j in range(61)
        for k in range(21)
    ]
    for name, direction in DIRECTIONS.items():
        wrong = tested = 0
        start = time.perf_counter()
        for origin in grid:
            tube = math.hypot(math.hypot(origin[0], origin[1]) - MAJOR, origin[2])
            # Where the ray passes closest to the z axis its distance from the tube's core
            # circle is extreme: the ray touches the silhouette when that equals the radius.
            closest = abs(direction[1] * origin[0] - direction[0] * origin[1]) / math.hypot(
                direction[0], direction[1]
            )
            silhouette = math.hypot(closest - MAJOR, origin[2])
            if (
                abs(tube - MINOR) < 0.01
                or abs(abs(origin[2]) - MINOR) < 1e-9
                or abs(silhouette - MINOR) < 1e-9
            ):
                continue
            tested += 1
            wrong += (tree.countIntersections(origin, list(direction)) % 2 == 1) != (tube < MINOR)
        rate = len(grid) / (time.perf_counter() - start)
        results[f"torus {name}"] = f"{wrong} wrong of {tested} ({rate:.0f} grid points/s)"
    for segments in (30, 100, 500):
        vertices, faces = uv_sphere(segments // 2, segments)
        tree = quorvex.KDTree(vertices, faces).prebuildTree()
        poles = tree.countIntersections([0.0, 0.0, -2.0], [0.0, 0.0, 1.0])
        histogram = {}
        for vertex in vertices:
            count = tree.countIntersections([0.0, 0.0, 0.0], vertex)
            histogram[count] = histogram.get(count, 0) + 1
        results[f"UV sphere {segments}"] = (
            f"through both poles {poles} (2 expected); from the centre through each vertex "
            f"{dict(sorted(histogram.items()))} (all 1 expected)"
        )
    rng = random.Random(5)
    sphere = uv_sphere(30, 60)
    for angle in (1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6):
        rays = grazing_rays(*sphere, angle, 400, rng)
        results[f"grazing at {angle:g} rad"] = report(wrong_counts(quorvex, *sphere, rays), len(rays))
    for segments in (200, 2000, 20000):
        for apex_first in (True, False):
            mesh = cone(segments, apex_first)
            rays = cone_rays(mesh[0], 400, rng)
            # QUADRATIC costs n^2 per node: it gets the smaller cones.
            algorithms = ALGORITHMS if segments < 20000 else ("NOTREE", "LOGSQUARED", "LOG")
            order = "apex first" if apex_first else "apex last"
            results[f"cone of {segments}, {order}"] = report(
                wrong_counts(quorvex, *mesh, rays, algorithms), len(rays))
    results.update(far_cases(quorvex))
    results.update(t_junction_cases(quorvex))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--against", help="site-packages of a second build of the module")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    report = os.fdopen(os.dup(1), "w", buffering=1)
    # The tree's log lines would drown the report.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    if args.child:
        print(json.dumps(measure()), file=report)
        return 0
    import quorvex

    builds = {"this build": os.path.dirname(os.path.abspath(quorvex.__file__))}
    if args.against:
        builds["other build"] = args.against
    for label, site_packages in builds.items():
        environment = dict(os.environ, PYTHONPATH=site_packages)
        output = subprocess.run(
            [sys.executable, __file__, "--child"], env=environment, capture_output=True, text=True
        )
        if output.returncode != 0:
            sys.exit(f"the measurement of {site_packages} failed:\n{output.stderr}")
        for name, result in json.loads(output.stdout.splitlines()[-1]).items():
            print(f"{label}: {name}: {result}", file=report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
