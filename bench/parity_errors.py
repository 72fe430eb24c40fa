"""Inside/outside by the parity of countIntersections, counted as a user would try it: on a closed
100k-triangle torus (R = 1, r = 0.4), rays along +x, +y and (1, 1, 0) from a 61 x 61 x 21 grid
of points, against the analytic inside test; on UV spheres of 30, 100 and 500 segments, the ray
through both poles and the rays from the centre through every vertex. Rays from points within
0.01 of the tube, and tangent rays (in the tube's tangent planes z = +-0.4, or touching its
silhouette, where the ray comes closest to the z axis), are left out: parity means nothing there.

    .venv/bin/python bench/parity_errors.py [--against OTHER_SITE_PACKAGES]

With --against, the same counts for a second build of the module, in the same run.
"""

import argparse
import json
import math
import os
import subprocess
import sys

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
        results[f"torus {name}"] = f"{wrong} wrong of {tested}"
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
