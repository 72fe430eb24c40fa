"""Rays per second from Python: countIntersections and getIntersections on a triangulated
sphere (100k triangles, or 1M with --faces 1000000) on the first pass through a fresh LOG tree
(which builds the nodes its rays reach) and after prebuildTree, for LOG and NOTREE, with the
CPU time of the single-threaded query loop over its wall time; side by side with open3d's
RaycastingScene and trimesh's ray module on the same mesh and rays, and whether the counts
agree. With --against, the quorvex figures are measured for a second build of the module too
(another environment's site-packages), in the same run, and given as ratios to it.

The tree logs a line per query on standard output; those lines go to a file (--log) for the
whole run, as they would in a batch job, and the report goes to the terminal.

quorvex alone, in the project's environment:
    .venv/bin/python bench/python_queries.py
with the peers (make their environment once with bench/peers-venv.sh):
    PYTHONPATH=.venv/lib/python3.12/site-packages build/peers-venv/bin/python bench/python_queries.py
against another build of the module, for instance an unchanged checkout's:
    .venv/bin/python bench/python_queries.py --against ../main-before/.venv/lib/python3.12/site-packages

With --table, the cost of getting a tree ready at one mesh size instead, step by step, each step
in a fresh process: construction from numpy arrays and from lists, prebuildTree, the first
query of a lazy tree, a run of one-ray counts after either, and the resident memory that the
tree adds above the loaded arrays (at its peak, and what stays once prebuildTree returns),
with quorvex limited to 1 core and to every core; beside open3d's add_triangles and the same
counts (its scene builds on the first query), when open3d is installed:
    PYTHONPATH=.venv/lib/python3.12/site-packages build/peers-venv/bin/python \
        bench/python_queries.py --table --faces 1000000 --against /tmp/main/site-packages
"""

import argparse
import gc
import json
import math
import os
import random
import subprocess
import sys
import time

import quorvex

Algorithm = quorvex.PlaneSelectionAlgorithm

# (RINGS, SEGMENTS) for each mesh size: 2 * SEGMENTS * (RINGS - 1) triangles exactly.
SPHERES = {100000: (201, 250), 1000000: (1001, 500)}


def uv_sphere(rings, segments):
    vertices = [[0.0, 0.0, 1.0]]
    for ring in range(1, rings):
        theta = math.pi * ring / rings
        for segment in range(segments):
            phi = 2.0 * math.pi * segment / segments
            vertices.append(
                [math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)]
            )
    vertices.append([0.0, 0.0, -1.0])
    south = len(vertices) - 1

    def at(ring, segment):
        return 1 + (ring - 1) * segments + segment % segments

    faces = [[0, at(1, s), at(1, s + 1)] for s in range(segments)]
    for ring in range(1, rings - 1):
        for s in range(segments):
            faces.append([at(ring, s), at(ring + 1, s), at(ring + 1, s + 1)])
            faces.append([at(ring, s), at(ring + 1, s + 1), at(ring, s + 1)])
    faces += [[at(rings - 1, s + 1), at(rings - 1, s), south] for s in range(segments)]
    return vertices, faces


def random_rays(count, seed):
    """Rays from a shell of radius 3 towards points inside the unit sphere; most meet it twice."""
    rng = random.Random(seed)
    rays = []
    for _ in range(count):
        origin = [rng.gauss(0.0, 1.0) for _ in range(3)]
        scale = 3.0 / math.sqrt(sum(c * c for c in origin))
        origin = [c * scale for c in origin]
        target = [rng.uniform(-0.5, 0.5) for _ in range(3)]
        rays.append((origin, [t - o for t, o in zip(target, origin)]))
    return rays


def report_beside_log(path, truncate=True):
    """A stream to standard output as it was, for the report; standard output itself, where the
    tree's log lines go, then goes to the file at `path`."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    report = os.fdopen(os.dup(1), "w", buffering=1)
    log = os.open(path, os.O_WRONLY | os.O_CREAT | (os.O_TRUNC if truncate else os.O_APPEND), 0o644)
    os.dup2(log, 1)
    os.close(log)
    return report


def rate(count, seconds):
    return count / seconds if seconds > 0 else math.inf


def timed(function, rays):
    """Seconds of wall time for the calls, the CPU time of the whole process (every thread)
    over that wall time, and the results."""
    cpu = time.process_time()
    start = time.perf_counter()
    results = [function(origin, ray) for origin, ray in rays]
    seconds = time.perf_counter() - start
    return seconds, (time.process_time() - cpu) / seconds, results


# ---- quorvex ----


def bench_quorvex(vertices, faces, rays, algorithm):
    start = time.perf_counter()
    lazy = quorvex.KDTree(vertices, faces, algorithm)
    constructed = time.perf_counter()
    lazy_seconds, _, lazy_counts = timed(lazy.countIntersections, rays)
    del lazy
    tree = quorvex.KDTree(vertices, faces, algorithm)
    start_build = time.perf_counter()
    tree.prebuildTree()
    built = time.perf_counter()
    count_seconds, cpu_per_wall, counts = timed(tree.countIntersections, rays)
    list_seconds, _, lists = timed(tree.getIntersections, rays)
    assert [len(points) for points in lists] == counts == lazy_counts
    return {
        "construct": constructed - start,
        "prebuild": built - start_build,
        "lazy": rate(len(rays), lazy_seconds),
        "count": rate(len(rays), count_seconds),
        "list": rate(len(rays), list_seconds),
        "cpu/wall": cpu_per_wall,
        "counts": counts,
    }


def quorvex_results(vertices, faces, rays, slow_rays, report):
    results = {}
    # A tree without faces: what a call costs in conversion and log lines, with no ray test.
    empty = bench_quorvex([], [], rays, Algorithm.NOTREE)
    empty["counts"] = []
    results["quorvex empty tree"] = empty
    for algorithm, algorithm_rays in ((Algorithm.LOG, rays), (Algorithm.NOTREE, slow_rays)):
        try:
            results[f"quorvex {algorithm.name}"] = bench_quorvex(
                vertices, faces, algorithm_rays, algorithm
            )
        except RuntimeError as error:
            print(f"quorvex {algorithm.name}: {error}", file=report)
    return results


def quorvex_in_child(args, site_packages):
    """The quorvex figures of the module in `site_packages`, measured in a process of its own."""
    environment = dict(os.environ, PYTHONPATH=site_packages)
    command = [sys.executable, __file__, "--child", "--faces", str(args.faces)]
    command += ["--rays", str(args.rays), "--slow-rays", str(args.slow_rays)]
    command += ["--seed", str(args.seed), "--log", args.log + "." + str(abs(hash(site_packages)))]
    output = subprocess.run(command, env=environment, capture_output=True, text=True)
    if output.returncode != 0:
        sys.exit(f"the measurement of {site_packages} failed:\n{output.stderr}")
    return json.loads(output.stdout.splitlines()[-1])


# ---- peers ----


def bench_open3d(vertices, faces, rays):
    import numpy as np
    import open3d as o3d

    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(
        o3d.core.Tensor(np.asarray(vertices, dtype=np.float32)),
        o3d.core.Tensor(np.asarray(faces, dtype=np.uint32)),
    )
    packed = [o3d.core.Tensor(np.asarray([origin + ray], dtype=np.float32)) for origin, ray in rays]
    start = time.perf_counter()
    counts = [int(scene.count_intersections(one).numpy()[0]) for one in packed]
    count_seconds = time.perf_counter() - start
    start = time.perf_counter()
    for one in packed:
        scene.list_intersections(one)
    list_seconds = time.perf_counter() - start
    batch = o3d.core.Tensor(np.asarray([o + r for o, r in rays], dtype=np.float32))
    start = time.perf_counter()
    scene.count_intersections(batch)
    batch_seconds = time.perf_counter() - start
    return {
        "count": rate(len(rays), count_seconds),
        "list": rate(len(rays), list_seconds),
        "batch": rate(len(rays), batch_seconds),
        "counts": counts,
        "version": o3d.__version__,
    }


def bench_trimesh(vertices, faces, rays):
    import numpy as np
    import trimesh

    mesh = trimesh.Trimesh(vertices=np.asarray(vertices), faces=np.asarray(faces), process=False)
    intersector = trimesh.ray.ray_triangle.RayMeshIntersector(mesh)
    intersector.intersects_location([[0.0, 0.0, 3.0]], [[0.0, 0.0, -1.0]])  # builds the r-tree
    packed = [(np.asarray([origin]), np.asarray([ray])) for origin, ray in rays]
    start = time.perf_counter()
    counts = [len(intersector.intersects_location(o, r, multiple_hits=True)[0]) for o, r in packed]
    list_seconds = time.perf_counter() - start
    origins = np.asarray([o for o, _ in rays])
    directions = np.asarray([r for _, r in rays])
    start = time.perf_counter()
    intersector.intersects_location(origins, directions, multiple_hits=True)
    batch_seconds = time.perf_counter() - start
    return {
        "list": rate(len(rays), list_seconds),
        "batch": rate(len(rays), batch_seconds),
        "counts": counts,
        "version": trimesh.__version__,
    }


# ---- Getting a tree ready ----

TABLE_STEPS = ("numpy", "lists", "ready", "lazy")


def resident_bytes(field):
    """VmRSS or VmHWM of this process, in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak_resident():
    # 5 sets the peak resident size (VmHWM) back to the current one.
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def table_step(step, faces, rays):
    """Seconds and bytes of one step, measured above the loaded mesh: the arrays (as float32
    and uint32 for open3d, which takes those) or, for the construction from lists, the lists."""
    import numpy as np

    vertices, face_list = uv_sphere(*SPHERES[faces])
    if step == "open3d":
        vertex_array = np.asarray(vertices, dtype=np.float32)
        face_array = np.asarray(face_list, dtype=np.uint32)
    else:
        vertex_array = np.asarray(vertices, dtype=np.float64)
        face_array = np.asarray(face_list, dtype=np.int64)
    if step != "lists":
        del vertices, face_list
    if step == "open3d":
        import open3d as o3d

        packed = [o3d.core.Tensor(np.asarray([o + r], dtype=np.float32)) for o, r in rays]
    gc.collect()
    base = resident_bytes("VmRSS")
    reset_peak_resident()
    result = {}
    start = time.perf_counter()
    if step == "open3d":
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(vertex_array), o3d.core.Tensor(face_array))
        count = lambda o, r, one: scene.count_intersections(one)  # noqa: E731
    elif step == "lists":
        tree = quorvex.KDTree(vertices, face_list)
    else:
        tree = quorvex.KDTree(vertex_array, face_array)
        count = lambda o, r, one: tree.countIntersections(o, r)  # noqa: E731
    result["construct"] = time.perf_counter() - start
    if step == "lists":
        return result
    if step == "ready":
        start = time.perf_counter()
        tree.prebuildTree()
        result["prebuild"] = time.perf_counter() - start
        result["retained"] = resident_bytes("VmRSS") - base
    if step == "lazy":
        start = time.perf_counter()
        count(*rays[0], None)
        result["first"] = time.perf_counter() - start
    start = time.perf_counter()
    for i, (origin, ray) in enumerate(rays):
        if step != "lazy" or i > 0:
            count(origin, ray, packed[i] if step == "open3d" else None)
    result["counts"] = time.perf_counter() - start + result.get("first", 0.0)
    if step == "open3d":
        result["retained"] = resident_bytes("VmRSS") - base
    result["peak"] = resident_bytes("VmHWM") - base
    return result


def table_in_child(args, step, site_packages, cores):
    """table_step in a process of its own, on the first `cores` processors of this one."""
    environment = dict(os.environ, PYTHONPATH=site_packages)
    command = [sys.executable, __file__, "--table-child", step, "--faces", str(args.faces)]
    command += ["--rays", str(args.rays), "--seed", str(args.seed), "--log", args.log]
    processors = sorted(os.sched_getaffinity(0))[:cores]
    output = subprocess.run(
        command,
        env=environment,
        capture_output=True,
        text=True,
        preexec_fn=lambda: os.sched_setaffinity(0, processors),
    )
    if output.returncode != 0:
        sys.exit(f"{step} with {site_packages} failed:\n{output.stderr}")
    return json.loads(output.stdout.splitlines()[-1])


def print_table(args, report):
    builds = [("quorvex", os.path.dirname(os.path.abspath(quorvex.__file__)))]
    if args.against:
        builds.append(("against", args.against))
    all_cores = len(os.sched_getaffinity(0))
    rows = {}
    for name, site_packages in builds:
        for cores in sorted({1, all_cores}):
            steps = {s: table_in_child(args, s, site_packages, cores) for s in TABLE_STEPS}
            rows[f"{name}, {cores} core{'s' if cores > 1 else ''}"] = {
                "construct numpy": steps["numpy"]["construct"],
                "construct lists": steps["lists"]["construct"],
                "prebuildTree": steps["ready"]["prebuild"],
                "counts after": steps["ready"]["counts"],
                "ready": sum(steps["ready"][k] for k in ("construct", "prebuild", "counts")),
                "lazy": steps["lazy"]["construct"] + steps["lazy"]["counts"],
                "first query": steps["lazy"]["first"],
                "peak MB": max(steps["ready"]["peak"], steps["lazy"]["peak"]) / 1e6,
                "retained MB": steps["ready"]["retained"] / 1e6,
            }
    try:
        import open3d  # noqa: F401

        peer = table_in_child(args, "open3d", os.pathsep.join(sys.path[1:]), all_cores)
        rows[f"open3d, {all_cores} cores"] = {
            "construct numpy": peer["construct"],
            "counts after": peer["counts"],
            "ready": peer["construct"] + peer["counts"],
            "lazy": peer["construct"] + peer["counts"],
            "peak MB": peer["peak"] / 1e6,
            "retained MB": peer["retained"] / 1e6,
        }
    except ImportError as error:
        print(f"open3d: not installed ({error}); see bench/peers-venv.sh", file=report)
    columns = list(next(iter(rows.values())).keys())
    print(f"{args.faces} faces, {args.rays} one-ray counts, seconds unless named", file=report)
    print(f"{'':20}" + "".join(f"{c:>16}" for c in columns), file=report)
    for name, row in rows.items():
        cells = "".join(f"{row[c]:16.3f}" if c in row else f"{'-':>16}" for c in columns)
        print(f"{name:20}{cells}", file=report)


def agreement(counts, reference):
    """Rays with the same count, over the rays that both measured."""
    compared = min(len(counts), len(reference))
    if not compared:
        return "-"
    same = sum(a == b for a, b in zip(counts, reference))
    return f"{same}/{compared}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--faces", type=int, choices=sorted(SPHERES), default=100000)
    parser.add_argument("--rays", type=int, default=20000, help="rays for LOG and open3d")
    parser.add_argument("--slow-rays", type=int, default=500, help="rays for NOTREE and trimesh")
    parser.add_argument("--log", default="build/python_queries.log", help="file for stdout")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--against", help="site-packages of a second build of the module")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--table", action="store_true", help="the cost of a ready tree, by step")
    parser.add_argument("--table-child", choices=TABLE_STEPS + ("open3d",), help=argparse.SUPPRESS)
    args = parser.parse_args()

    report = report_beside_log(args.log)

    if args.table_child:
        rays = random_rays(args.rays, args.seed)
        print(json.dumps(table_step(args.table_child, args.faces, rays)), file=report)
        return 0
    if args.table:
        print_table(args, report)
        return 0
    vertices, faces = uv_sphere(*SPHERES[args.faces])
    rays = random_rays(args.rays, args.seed)
    slow_rays = rays[: args.slow_rays]
    if args.child:
        print(json.dumps(quorvex_results(vertices, faces, rays, slow_rays, report)), file=report)
        return 0
    print(
        f"mesh: {len(faces)} triangles, {len(vertices)} vertices; {len(rays)} rays "
        f"({len(slow_rays)} for NOTREE and trimesh); {os.cpu_count()} cores; "
        f"stdout of the queries in {args.log}",
        file=report,
    )

    this_build = os.path.dirname(os.path.abspath(quorvex.__file__))
    results = {}
    if args.against:
        # Both builds in processes of their own, one after the other, in this one run.
        for name, result in quorvex_in_child(args, this_build).items():
            results[name] = result
        for name, result in quorvex_in_child(args, args.against).items():
            results[name.replace("quorvex", "against")] = result
    else:
        results.update(quorvex_results(vertices, faces, rays, slow_rays, report))
    for name, peer in (("open3d", bench_open3d), ("trimesh", bench_trimesh)):
        try:
            results[name] = peer(vertices, faces, rays if name == "open3d" else slow_rays)
        except ImportError as error:
            print(f"{name}: not installed ({error}); see bench/peers-venv.sh", file=report)

    reference_name = next(
        name for name in results if name.startswith("quorvex ") and results[name]["counts"]
    )
    reference = results[reference_name]["counts"]
    print(
        f"{'':22} {'lazy rays/s':>12} {'count rays/s':>13} {'list rays/s':>12} "
        f"{'batch rays/s':>13} {'cpu/wall':>8} {'build s':>8}  counts equal to {reference_name}",
        file=report,
    )
    for name, result in results.items():
        build = result.get("construct", 0.0) + result.get("prebuild", 0.0)
        label = name + (f" {result['version']}" if "version" in result else "")
        print(
            f"{label:22} {result.get('lazy', math.nan):12.0f} "
            f"{result.get('count', math.nan):13.0f} {result['list']:12.0f} "
            f"{result.get('batch', math.nan):13.0f} {result.get('cpu/wall', math.nan):8.2f} "
            f"{build if build else math.nan:8.2f}  {agreement(result['counts'], reference)}",
            file=report,
        )
    histogram = {}
    for count in reference:
        histogram[count] = histogram.get(count, 0) + 1
    print(f"{reference_name} counts per ray: {dict(sorted(histogram.items()))}", file=report)
    for name, result in results.items():
        if "prebuild" in result and result["counts"]:
            print(
                f"{name}: construct {result['construct']:.2f} s, "
                f"prebuildTree {result['prebuild']:.2f} s",
                file=report,
            )
    if args.against:
        for name in [n for n in results if n.startswith("quorvex ")]:
            other = results.get(name.replace("quorvex", "against"))
            if other:
                ratios = ", ".join(
                    f"{key} {results[name][key] / other[key]:.2f}x"
                    for key in ("lazy", "count", "list")
                    if other.get(key)
                )
                print(f"{name} against the other build: {ratios}", file=report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
