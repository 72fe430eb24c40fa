// Where a ray enters and leaves a box, the first step of every tree query.
#include <cstdio>

#include "core/geometry.h"

int main() {
  const kdtree::Box box{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}};
  const kdtree::Point origin{-1.0, 0.5, 0.5};
  const kdtree::Point ray{2.0, 0.0, 0.0};
  const kdtree::Point inverseRay{1.0 / ray[0], 1.0 / ray[1], 1.0 / ray[2]};
  const auto [entry, exit] = box.rayBoxIntersection(origin, inverseRay);
  std::printf("ray enters the unit box at t = %g and leaves it at t = %g\n", entry, exit);
  return 0;
}
