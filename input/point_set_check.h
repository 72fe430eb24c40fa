// Whether a point set spans a solid that TetGen 1.5's conversion can tetrahedralize: the
// check run on the points a reader left in the record, before the conversion, which aborts or
// crashes on a set that is flat, too small or out of scale.
#pragma once

namespace kdtree {

// Whether TetGen's conversion can tetrahedralize these points (x, y, z per point) cleanly:
// at least four points, all finite, an extent along every axis, a bounding box whose size
// keeps TetGen's predicates inside the double range, and no flatness that TetGen's own
// tolerances would take for a line or a plane, whatever order it inserts the points in.
bool pointSetIsTetrahedralizable(const double* points, int numberOfPoints);

}  // namespace kdtree
