"""A ray query from Python: a k-d tree over a small closed mesh, and the points where rays
meet it. Run it with the project's environment: .venv/bin/python examples/ray_query.py"""

import quorvex

# A regular octahedron around the origin: six corners, eight triangles.
vertices = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]]
faces = [[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]]

tree = quorvex.KDTree(vertices, faces, quorvex.PlaneSelectionAlgorithm.LOG)

rays = [
    ([-2.0, 0.1, 0.2], [1.0, 0.0, 0.0]),  # straight through the solid
    ([0.0, 0.0, 3.0], [0.0, 0.0, -1.0]),  # through both apexes: four faces meet at each
    ([2.0, 2.0, 2.0], [1.0, 1.0, 1.0]),  # away from the mesh
]
# The tree logs to the process's standard output; flushing keeps our lines in step with it.
for origin, ray in rays:
    points = tree.getIntersections(origin, ray)
    count = tree.countIntersections(origin, ray)
    print(f"ray from {origin} along {ray}: {count} point(s)", flush=True)
    for point in points:
        print(f"    at ({point[0]:.3f}, {point[1]:.3f}, {point[2]:.3f})", flush=True)
