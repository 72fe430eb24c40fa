"""Time per call of a one-ray countIntersections on real meshes in any units, side by side with
open3d's RaycastingScene.count_intersections on the same mesh and rays, one ray per call.

The meshes: armadillo (52,000 faces) and elephant (5,558), read from the OFF files that Debian's
libcgal-demo package ships (fetched once with `apt-get download` into build/meshes and extracted
from its data.tar.gz; their faces are read here, since quorvex's own OFF reader gives the convex
hull), and icospheres of 100,820 and 1,003,520 faces (an icosahedron whose faces are cut into
71 x 71 and 224 x 224 triangles, pushed out to the unit sphere). Each mesh is centred and scaled
so that its longest side is 1 ("unit"), then, with the rays moved alike:
scaled by 1e-4, 1e2 and 1e4; turned by a random rotation and scaled by 1e3; moved 1e4 sizes away
along (0.6, -0.48, 0.64); and, for the real meshes, put back as the file stores it. The rays start
on a sphere 1.5 sizes around the centre and run towards random points of the mesh's box; their
directions have unit length, as the tree's absolute thresholds ask.

open3d is timed on tensors made beforehand, one ray each, and again ("o3d+tensor") with the tensor
made from the ray's two lists inside the timed call, as a caller holding lists would call it.
Each figure is the median over the rays of one call's time, in microseconds, on the first pass
after prebuildTree (LOG), whose calls also pack the leaves they reach first, and the least such
median of three passes after it ("later");
the tree's log lines go to a file (--log), as in a batch job. With --repeat, every measurement
is run that many times, one run after the other, and each figure is the least of its runs. With
--against, the quorvex figures of a second build of the module (another environment's
site-packages) are measured as well, in a process of its own in the same run. The counts of each
variant are compared with those of the unit variant (rays that graze a face may differ).

quorvex alone:
    .venv/bin/python bench/mesh_units.py
with open3d (make its environment once with bench/peers-venv.sh):
    PYTHONPATH=.venv/lib/python3.12/site-packages build/peers-venv/bin/python bench/mesh_units.py
against another build:
    ... bench/mesh_units.py --against ../other/.venv/lib/python3.12/site-packages
"""

import argparse
import io
import json
import math
import os
import random
import subprocess
import sys
import tarfile
import time

from python_queries import report_beside_log

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MESH_DIR = os.path.join(ROOT, "build", "meshes")
REAL_MESHES = ("armadillo", "elephant")
ICOSPHERES = {"icosphere-100k": 71, "icosphere-1m": 224}
MOVED = (0.6, -0.48, 0.64)


# ---- Meshes ----


def fetch_off(name):
    """The path of data/meshes/NAME.off from Debian's libcgal-demo, fetched and extracted once."""
    path = os.path.join(MESH_DIR, name + ".off")
    if os.path.exists(path):
        return path
    os.makedirs(MESH_DIR, exist_ok=True)
    debs = [f for f in os.listdir(MESH_DIR) if f.startswith("libcgal-demo_") and f.endswith(".deb")]
    if not debs:
        subprocess.run(["apt-get", "download", "libcgal-demo"], cwd=MESH_DIR, check=True)
        debs = [f for f in os.listdir(MESH_DIR) if f.startswith("libcgal-demo_")]
    inner = os.path.join(MESH_DIR, "data.tar.gz")
    if not os.path.exists(inner):
        package = subprocess.run(["dpkg-deb", "--fsys-tarfile", os.path.join(MESH_DIR, debs[0])],
                                 check=True, stdout=subprocess.PIPE).stdout
        with tarfile.open(fileobj=io.BytesIO(package)) as files:
            data = files.extractfile("./usr/share/doc/libcgal-dev/data.tar.gz").read()
        with open(inner, "wb") as out:
            out.write(data)
    with tarfile.open(inner) as archive:
        member = archive.getmember(f"data/meshes/{name}.off")
        with archive.extractfile(member) as source, open(path, "wb") as target:
            target.write(source.read())
    return path


def read_off(path):
    """The vertices and the faces of an OFF file, polygons cut into fans of triangles."""
    with open(path) as f:
        words = [w for line in f for w in line.split("#")[0].split()]
    if words[0] != "OFF":
        raise ValueError(f"{path}: not an OFF file")
    vertex_count, face_count = int(words[1]), int(words[2])
    at = 4
    vertices = []
    for _ in range(vertex_count):
        vertices.append([float(w) for w in words[at:at + 3]])
        at += 3
    faces = []
    for _ in range(face_count):
        n = int(words[at])
        corners = [int(w) for w in words[at + 1:at + 1 + n]]
        at += 1 + n
        faces += [[corners[0], corners[k], corners[k + 1]] for k in range(1, n - 1)]
    return vertices, faces


def icosphere(frequency):
    """20 * frequency^2 faces: each face of the icosahedron cut into a grid of triangles, every
    vertex pushed out to the unit sphere; vertices on shared edges are made once."""
    g = (1.0 + math.sqrt(5.0)) / 2.0
    corners = [(-1, g, 0), (1, g, 0), (-1, -g, 0), (1, -g, 0), (0, -1, g), (0, 1, g),
               (0, -1, -g), (0, 1, -g), (g, 0, -1), (g, 0, 1), (-g, 0, -1), (-g, 0, 1)]
    big = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
           (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
           (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    index, vertices, faces = {}, [], []

    def vertex(weights):
        # The same point of a shared edge or corner gets one key whichever face asks.
        key = tuple(sorted((c, w) for c, w in weights if w))
        if key not in index:
            p = [sum(w * corners[c][d] for c, w in key) for d in range(3)]
            length = math.sqrt(sum(x * x for x in p))
            index[key] = len(vertices)
            vertices.append([x / length for x in p])
        return index[key]

    n = frequency
    for a, b, c in big:
        def at(i, j):
            return vertex(((a, n - i - j), (b, i), (c, j)))

        for i in range(n):
            for j in range(n - i):
                faces.append([at(i, j), at(i + 1, j), at(i, j + 1)])
                if i + j + 1 < n:
                    faces.append([at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)])
    return vertices, faces


def load(name):
    if name in ICOSPHERES:
        return icosphere(ICOSPHERES[name])
    return read_off(fetch_off(name))


# ---- Variants: the mesh and its rays, moved alike ----


def rotation(rng):
    """A random rotation matrix, from a random unit quaternion."""
    q = [rng.gauss(0.0, 1.0) for _ in range(4)]
    length = math.sqrt(sum(x * x for x in q))
    w, x, y, z = (c / length for c in q)
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]


def variants(vertices, faces, real, ray_count, seed):
    """Per variant: its name, vertices and rays (origin, unit direction), all the same rays."""
    low = [min(v[d] for v in vertices) for d in range(3)]
    high = [max(v[d] for v in vertices) for d in range(3)]
    centre = [(a + b) / 2 for a, b in zip(low, high)]
    size = max(b - a for a, b in zip(low, high))
    unit = [[(v[d] - centre[d]) / size for d in range(3)] for v in vertices]
    half = [(b - a) / (2 * size) for a, b in zip(low, high)]
    rng = random.Random(seed)
    rays = []
    for _ in range(ray_count):
        start = [rng.gauss(0.0, 1.0) for _ in range(3)]
        length = math.sqrt(sum(x * x for x in start))
        start = [1.5 * x / length for x in start]
        target = [rng.uniform(-h, h) for h in half]
        rays.append((start, target))
    turn = rotation(rng)

    def moved(transform, keep_length=True):
        new_vertices = [transform(v) for v in unit]
        new_rays = []
        for start, target in rays:
            o, t = transform(start), transform(target)
            d = [b - a for a, b in zip(o, t)]
            length = math.sqrt(sum(x * x for x in d))
            new_rays.append((o, [x / length for x in d]))
        return new_vertices, new_rays

    def scaled(s):
        return lambda p: [s * x for x in p]

    result = [("unit", *moved(lambda p: list(p)))]
    for s, label in ((1e-4, "x1e-4"), (1e2, "x1e2"), (1e4, "x1e4")):
        result.append((label, *moved(scaled(s))))
    result.append(("rotated x1e3", *moved(
        lambda p: [1e3 * sum(turn[r][c] * p[c] for c in range(3)) for r in range(3)])))
    result.append(("moved 1e4 sizes", *moved(lambda p: [x + 1e4 * m for x, m in zip(p, MOVED)])))
    if real:
        result.append(("as stored", *moved(
            lambda p: [c + size * x for c, x in zip(centre, p)])))
    return result


# ---- Timing ----


def median_calls(function, rays, passes=4):
    """The median time of one call in microseconds on a first pass over the rays and the least
    such median of the passes after it (the least disturbed by other work on the machine), and
    the results of the first pass."""
    medians, first = [], None
    clock = time.perf_counter_ns
    for _ in range(passes):
        times, results = [], []
        for origin, ray in rays:
            start = clock()
            results.append(function(origin, ray))
            times.append(clock() - start)
        times.sort()
        medians.append(times[len(times) // 2] / 1000.0)
        first = first or results
    return [medians[0], min(medians[1:])], first


def quorvex_figures(cases):
    import quorvex

    figures = {}
    for key, (vertices, faces, rays) in cases.items():
        tree = quorvex.KDTree(vertices, faces, quorvex.PlaneSelectionAlgorithm.LOG)
        tree.prebuildTree()
        figures[key] = median_calls(tree.countIntersections, rays)
    # What a call costs without a ray test: the conversions and the two log lines.
    empty = quorvex.KDTree([], [], quorvex.PlaneSelectionAlgorithm.NOTREE)
    figures["empty tree"] = median_calls(empty.countIntersections, next(iter(cases.values()))[2])
    return figures


def open3d_figures(cases):
    import numpy as np
    import open3d as o3d

    figures, tensors = {}, {}
    for key, (vertices, faces, rays) in cases.items():
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(np.asarray(vertices, dtype=np.float32)),
                            o3d.core.Tensor(np.asarray(faces, dtype=np.uint32)))
        packed = [o3d.core.Tensor(np.asarray([o + r], dtype=np.float32)) for o, r in rays]
        scene.count_intersections(packed[0])  # builds the scene's hierarchy
        medians, counts = median_calls(lambda one, _: scene.count_intersections(one),
                                       [(p, None) for p in packed])
        figures[key] = (medians, [int(c.numpy()[0]) for c in counts])
        # As a caller holding the ray as two lists, as quorvex takes it, would call it.
        medians, counts = median_calls(
            lambda o, r: scene.count_intersections(
                o3d.core.Tensor(np.asarray([o + r], dtype=np.float32))), rays)
        tensors[key] = (medians, [int(c.numpy()[0]) for c in counts])
    return figures, tensors


def make_cases(args):
    cases = {}
    for name in args.meshes:
        vertices, faces = load(name)
        for label, moved_vertices, rays in variants(
                vertices, faces, name not in ICOSPHERES, args.rays, args.seed):
            if args.variants and label not in args.variants:
                continue
            cases[f"{name}|{label}"] = (moved_vertices, faces, rays)
    return cases


def in_child(args, site_packages):
    environment = dict(os.environ, PYTHONPATH=site_packages)
    command = [sys.executable, __file__, "--child", "--rays", str(args.rays), "--seed",
               str(args.seed), "--log", args.log, "--meshes", *args.meshes]
    if args.variants:
        command += ["--variants", *args.variants]
    output = subprocess.run(command, env=environment, capture_output=True, text=True)
    if output.returncode != 0:
        sys.exit(f"the measurement of {site_packages} failed:\n{output.stderr}")
    return json.loads(output.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--meshes", nargs="+", default=list(REAL_MESHES) + list(ICOSPHERES),
                        choices=list(REAL_MESHES) + list(ICOSPHERES))
    parser.add_argument("--variants", nargs="+", help="only these variants (names as printed)")
    parser.add_argument("--rays", type=int, default=4000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--log", default=os.path.join(ROOT, "build", "mesh_units.log"),
                        help="file for the tree's log lines (standard output)")
    parser.add_argument("--against", help="site-packages of a second build of the module")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of every measurement, one after the other; the least is kept")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    # The children append to the parent's log.
    report = report_beside_log(args.log, truncate=not args.child)
    cases = make_cases(args)
    if args.child:
        print(json.dumps(quorvex_figures(cases)), file=report)
        return 0

    import quorvex

    columns = {}
    for _ in range(args.repeat):
        run = {"quorvex": in_child(args, os.path.dirname(os.path.abspath(quorvex.__file__)))}
        if args.against:
            run["against"] = in_child(args, args.against)
        try:
            run["open3d"], run["o3d+tensor"] = open3d_figures(cases)
        except ImportError as error:
            print(f"open3d: not installed ({error}); see bench/peers-venv.sh", file=report)
        # Other work on the machine only ever adds time: each figure is its least over the runs.
        for column, figures in run.items():
            kept = columns.setdefault(column, figures)
            for key, (medians, counts) in figures.items():
                kept[key] = ([min(a, b) for a, b in zip(kept[key][0], medians)], kept[key][1])
    print(f"{args.rays} rays per variant, the least of {args.repeat} runs; median us per call on "
          f"the first pass after prebuildTree and the least of three later passes; rays whose "
          f"counts equal the unit variant's", file=report)
    header = f"{'mesh':15} {'variant':16} {'faces':>9}"
    for column in columns:
        header += f" {column + ' 1st':>12} {'later':>6} {'counts':>9}"
    header += "  ours/unit 1st later"
    header += "  ours/open3d 1st later  ours/o3d+tensor 1st later" if "open3d" in columns else ""
    print(header, file=report)
    for key, (_, faces, _) in cases.items():
        name, label = key.split("|")
        unit = f"{name}|unit"
        line = f"{name:15} {label:16} {len(faces):9}"
        for figures in columns.values():
            (first, second), counts = figures[key]
            same = sum(a == b for a, b in zip(counts, figures[unit][1])) if unit in figures else 0
            line += f" {first:12.2f} {second:6.2f} {f'{same}/{len(counts)}':>9}"
        ours = columns["quorvex"]
        for other in [unit] if unit in ours else []:
            line += f"  {ours[key][0][0] / ours[other][0][0]:13.2f} {ours[key][0][1] / ours[other][0][1]:6.2f}"
        for peer, width in (("open3d", 15), ("o3d+tensor", 19)):
            if peer in columns:
                theirs = columns[peer][key][0]
                line += f"  {ours[key][0][0] / theirs[0]:{width}.2f} {ours[key][0][1] / theirs[1]:6.2f}"
        print(line, file=report)
    for column, figures in columns.items():
        if "empty tree" in figures:
            (first, second), _ = figures["empty tree"]
            print(f"{column} on a tree without faces: {first:.2f} first, {second:.2f} later, us per "
                  "call", file=report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
