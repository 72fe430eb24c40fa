// Builds a small tree over a closed mesh (an octahedron) and counts where a ray meets it.
#include <cstdio>
#include <set>
#include <vector>

#include "core/kd_tree.h"

int main() {
  const std::vector<kdtree::Point> vertices{{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                            {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
  const std::vector<kdtree::Face> faces{{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                        {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  kdtree::KDTree tree(vertices, faces, kdtree::PlaneSelectionAlgorithm::NOTREE);

  // From outside, through the octahedron along the z axis (slightly off it, so that the ray
  // crosses two faces' interiors rather than their shared corner).
  const kdtree::Point origin{0.1, 0.2, 5};
  const kdtree::Point ray{0, 0, -1};
  const std::uint64_t count = tree.countIntersections(origin, ray);
  std::set<kdtree::Point> points;
  tree.getIntersections(origin, ray, points);

  std::printf("the ray from (%g, %g, %g) along (%g, %g, %g) meets the mesh at %llu points:\n",
              origin[0], origin[1], origin[2], ray[0], ray[1], ray[2],
              static_cast<unsigned long long>(count));
  for (const kdtree::Point& p : points) {
    std::printf("  (%g, %g, %g)\n", p[0], p[1], p[2]);
  }
  return 0;
}
