#include "core/leaf_bvh.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/ray_tests.h"
#include "core/rounding.h"

namespace kdtree {

// ---- How far from its box an object can be hit ----
//
// The triangle test places every crossing it accepts within kCrossingReach of the face's longest
// edge (see ray_tests.h): the exact ray meets the face's box grown by that much. A point is hit
// at the foot of the perpendicular, ahead of the origin and within the hit distance of the
// point; the foot's coordinates round by a unit of their own magnitude and, along each axis, by
// a unit of the ray parameter, so the exact ray meets the point's box at that parameter, to a
// unit. Each item's box is grown once by its reach and by the rounding of the grown bounds at
// their own magnitude, and the nodes hold the items' boxes relative to the hierarchy's center,
// grown by the rounding of that difference, then rounded outward to float. The walk's slab test
// of a node subtracts the center from the origin and divides by the ray, which rounds at the
// magnitude of the bounds (covered by the nodes' growth) and relatively to each ray parameter
// (covered by widening the parameters by kSlabRounding); so a walk meets every box the exact ray
// meets, and every object that gives a hit.

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A point is hit within the square root of kPointHitDistanceSquared; this much more allows for
// the rounding of the distance.
constexpr double kPointReachSlack = 1e-12;
// The rounding of an item's grown bounds, and of the point test's foot, at the magnitude of the
// object's coordinates: a unit each, doubled.
constexpr double kCoordinateRounding = 4 * kUnitRoundoff;
// The rounding of a node's bounds relative to the center, by the subtraction that makes them and
// by the walk's subtraction of the center from the origin, at the magnitude of the bounds: a
// unit each, doubled.
constexpr double kBoxRounding = 4 * kUnitRoundoff;
// The relative rounding of a slab parameter (a difference, and a product with the reciprocal of
// the ray's component, itself rounded twice as it is scaled by the widening), of the origin's
// offset from the center against it, and of a point's foot along the ray: six units, with room.
constexpr double kSlabRounding = 8 * kUnitRoundoff;

// Splits follow the cells of the space-filling curve down to this depth and halve the objects
// below it, so that no hierarchy is deeper than kWalkStackSize, the size of a walk's stack.
constexpr std::size_t kCurveDepth = 32;
constexpr std::size_t kWalkStackSize = 64;
// Cells per axis of the grid the curve runs through: ten bits of each coordinate.
constexpr std::uint64_t kGridCells = 1024;
constexpr std::uint32_t kNoNode = 0xffffffffu;

// The largest float, as a double.
constexpr double kLargestFloat = std::numeric_limits<float>::max();

// ---- Running unions of boxes, and the nodes' floats rounded outward from them ----
//
// A union folds std::min(lower, low) and std::max(upper, high) on each axis from the empty
// union. Such a fold keeps the first of equal bounds (so which zero, -0.0 or 0.0) and passes
// over a NaN, and the nodes' bytes depend on both; so the union is never a NaN.
//
// The floats: the nearest float at or below a double (floatsDown) or at or above it
// (floatsUp). Rounding down, anything above the largest float gives the largest (infinity
// included), anything below the lowest minus infinity, and a NaN stays a NaN. The conversion
// rounds to nearest; where it rounded up, the float below is the neighbour of the bit pattern,
// towards zero for a positive float and away from it for a negative one (-0.0f's neighbour is
// the least negative float, the lowest float's minus infinity). Rounding up is rounding the
// negations down, negated. Without branches: a node rounds 26 of them.
#if defined(__SSE2__)

// The bits of the floats at or below both lanes of `values`, in the two low 32-bit lanes.
__m128i floatBitsDown(__m128d values) {
  // minpd takes its second operand where either is a NaN.
  const __m128d clamped = _mm_min_pd(_mm_set1_pd(kLargestFloat), values);
  const __m128 rounded = _mm_cvtpd_ps(clamped);
  const __m128d roundedUp = _mm_cmpgt_pd(_mm_cvtps_pd(rounded), clamped);
  const __m128i bits = _mm_castps_si128(rounded);
  const __m128i towardsLower =
      _mm_or_si128(_mm_xor_si128(_mm_srai_epi32(bits, 31), _mm_set1_epi32(-1)), _mm_set1_epi32(1));
  const __m128i lanes = _mm_shuffle_epi32(_mm_castpd_si128(roundedUp), _MM_SHUFFLE(3, 3, 2, 0));
  return _mm_add_epi32(bits, _mm_and_si128(towardsLower, lanes));
}

void floatsDown(__m128d values, float (&out)[2]) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), floatBitsDown(values));
}

void floatsUp(__m128d values, float (&out)[2]) {
  const __m128i bits = floatBitsDown(_mm_xor_pd(values, _mm_set1_pd(-0.0)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                   _mm_xor_si128(bits, _mm_set1_epi32(std::numeric_limits<std::int32_t>::min())));
}

// bounds - center, less or plus kBoxRounding of its magnitude.
__m128d grownDown(__m128d bounds, __m128d center) {
  const __m128d relative = _mm_sub_pd(bounds, center);
  const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), relative);
  return _mm_sub_pd(relative, _mm_mul_pd(magnitude, _mm_set1_pd(kBoxRounding)));
}

__m128d grownUp(__m128d bounds, __m128d center) {
  const __m128d relative = _mm_sub_pd(bounds, center);
  const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), relative);
  return _mm_add_pd(relative, _mm_mul_pd(magnitude, _mm_set1_pd(kBoxRounding)));
}

// In registers, x and y side by side and z alone: minpd and maxpd take their second operand,
// the bound, where the comparison fails, as the fold does.
class PointBounds {
 public:
  void add(const Point& low, const Point& high) {
    lowerXY = _mm_min_pd(_mm_loadu_pd(low.data()), lowerXY);
    lowerZ = _mm_min_sd(_mm_load_sd(&low[2]), lowerZ);
    upperXY = _mm_max_pd(_mm_loadu_pd(high.data()), upperXY);
    upperZ = _mm_max_sd(_mm_load_sd(&high[2]), upperZ);
  }
  void add(const PointBounds& other) {
    lowerXY = _mm_min_pd(other.lowerXY, lowerXY);
    lowerZ = _mm_min_sd(other.lowerZ, lowerZ);
    upperXY = _mm_max_pd(other.upperXY, upperXY);
    upperZ = _mm_max_sd(other.upperZ, upperZ);
  }
  Point lower() const { return toPoint(lowerXY, lowerZ); }
  Point upper() const { return toPoint(upperXY, upperZ); }

  // The bounds of two unions less `center`, grown by kBoxRounding of their magnitude and
  // rounded outward to float, lane by lane: `lower[d]` holds the lesser's lower bound on axis d,
  // then the greater's.
  static void roundOutward(const PointBounds& lesser, const PointBounds& greater,
                           const Point& center, float (&lower)[3][2], float (&upper)[3][2]) {
    const __m128d centerX = _mm_set1_pd(center[0]);
    const __m128d centerY = _mm_set1_pd(center[1]);
    const __m128d centerZ = _mm_set1_pd(center[2]);
    floatsDown(grownDown(_mm_unpacklo_pd(lesser.lowerXY, greater.lowerXY), centerX), lower[0]);
    floatsDown(grownDown(_mm_unpackhi_pd(lesser.lowerXY, greater.lowerXY), centerY), lower[1]);
    floatsDown(grownDown(_mm_unpacklo_pd(lesser.lowerZ, greater.lowerZ), centerZ), lower[2]);
    floatsUp(grownUp(_mm_unpacklo_pd(lesser.upperXY, greater.upperXY), centerX), upper[0]);
    floatsUp(grownUp(_mm_unpackhi_pd(lesser.upperXY, greater.upperXY), centerY), upper[1]);
    floatsUp(grownUp(_mm_unpacklo_pd(lesser.upperZ, greater.upperZ), centerZ), upper[2]);
  }

 private:
  static Point toPoint(__m128d xy, __m128d z) {
    Point point;
    _mm_storeu_pd(point.data(), xy);
    _mm_store_sd(&point[2], z);
    return point;
  }

  __m128d lowerXY = _mm_set1_pd(kInfinity);
  __m128d lowerZ = _mm_set1_pd(kInfinity);
  __m128d upperXY = _mm_set1_pd(-kInfinity);
  __m128d upperZ = _mm_set1_pd(-kInfinity);
};

#else

float floatDown(double value) {
  const double clamped = std::min(value, kLargestFloat);
  float rounded = static_cast<float>(clamped);
  std::uint32_t bits;
  std::memcpy(&bits, &rounded, sizeof bits);
  const std::uint32_t towardsLower = (bits >> 31) != 0 ? 1u : ~0u;
  bits += static_cast<double>(rounded) > clamped ? towardsLower : 0u;
  std::memcpy(&rounded, &bits, sizeof bits);
  return rounded;
}

float floatUp(double value) {
  return -floatDown(-value);
}

double grownDown(double bound, double center) {
  const double relative = bound - center;
  return relative - std::fabs(relative) * kBoxRounding;
}

double grownUp(double bound, double center) {
  const double relative = bound - center;
  return relative + std::fabs(relative) * kBoxRounding;
}

class PointBounds {
 public:
  void add(const Point& low, const Point& high) {
    for (std::size_t d = 0; d < 3; ++d) {
      lowerBound[d] = std::min(lowerBound[d], low[d]);
      upperBound[d] = std::max(upperBound[d], high[d]);
    }
  }
  void add(const PointBounds& other) { add(other.lowerBound, other.upperBound); }
  Point lower() const { return lowerBound; }
  Point upper() const { return upperBound; }

  static void roundOutward(const PointBounds& lesser, const PointBounds& greater,
                           const Point& center, float (&lower)[3][2], float (&upper)[3][2]) {
    for (std::size_t d = 0; d < 3; ++d) {
      lower[d][0] = floatDown(grownDown(lesser.lowerBound[d], center[d]));
      lower[d][1] = floatDown(grownDown(greater.lowerBound[d], center[d]));
      upper[d][0] = floatUp(grownUp(lesser.upperBound[d], center[d]));
      upper[d][1] = floatUp(grownUp(greater.upperBound[d], center[d]));
    }
  }

 private:
  Point lowerBound{kInfinity, kInfinity, kInfinity};
  Point upperBound{-kInfinity, -kInfinity, -kInfinity};
};

#endif

}  // namespace

// ---- Items ----

Box triangleBox(const Point& v0, const Point& v1, const Point& v2, const Point& edge1,
                const Point& edge2) {
  Box box;
  for (std::size_t d = 0; d < 3; ++d) {
    const double a = v0[d];
    const double b = v1[d];
    const double c = v2[d];
    box.minPoint[d] = std::min(std::min(a, b), c);
    box.maxPoint[d] = std::max(std::max(a, b), c);
  }
  const double reach = kCrossingReach * std::max(maxNorm(edge1), maxNorm(edge2)) +
                       kCoordinateRounding * std::max(maxNorm(box.minPoint), maxNorm(box.maxPoint));
  for (std::size_t d = 0; d < 3; ++d) {
    box.minPoint[d] -= reach;
    box.maxPoint[d] += reach;
  }
  return box;
}

Box pointBox(const Point& point) {
  const double distance = std::sqrt(kPointHitDistanceSquared) * (1 + kPointReachSlack);
  const double reach = distance + kCoordinateRounding * (maxNorm(point) + distance);
  Box box;
  for (std::size_t d = 0; d < 3; ++d) {
    box.minPoint[d] = point[d] - reach;
    box.maxPoint[d] = point[d] + reach;
  }
  return box;
}

// ---- Building ----

// What a subtree holds: its reference, and the union of its items' boxes (over the items in
// hierarchy order and the children lesser first).
struct LeafBvh::Summary {
  std::uint32_t ref = 0;
  PointBounds box;

  void add(const Box& item) { box.add(item.minPoint, item.maxPoint); }
  void add(const Summary& other) { box.add(other.box); }
};

struct LeafBvh::BuildState {
  const std::vector<Box>& items;
  // Each item's Morton code above its index, sorted: the items in the order of a space-filling
  // curve through the middles of their boxes, ties by index.
  const std::uint64_t* keys;
  // Nodes are numbered depth first, each before its children.
  std::uint32_t nextNode = 0;
};

namespace {

constexpr std::uint64_t kIndexBits = 32;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
// A Morton code's bits, sorted in digits of this many bits.
constexpr std::uint64_t kCodeBits = 30;
constexpr std::uint64_t kCodeDigitBits = 10;
constexpr std::size_t kCodeDigits = std::size_t{1} << kCodeDigitBits;
constexpr std::size_t kCodeDigitCount = kCodeBits / kCodeDigitBits;
static_assert(kCodeDigitCount * kCodeDigitBits == kCodeBits);
// The bits of a grid cell on one axis.
constexpr std::uint32_t kCellBits = 10;
static_assert(kGridCells == std::uint64_t{1} << kCellBits);
// The last cell, as a position scaled to the grid.
constexpr double kLastCell = static_cast<double>(kGridCells - 1);

// Each cell's bits with two zero bits after each: one axis of a Morton code, looked up since
// every item needs three.
constexpr std::array<std::uint32_t, kGridCells> kSpreadCells = [] {
  std::array<std::uint32_t, kGridCells> spread{};
  for (std::uint32_t cell = 0; cell < kGridCells; ++cell) {
    for (std::uint32_t bit = 0; bit < kCellBits; ++bit) {
      spread[cell] |= ((cell >> bit) & 1u) << (3 * bit);
    }
  }
  return spread;
}();

// The digit of `key`'s code at position `digit`, least significant first.
std::size_t codeDigit(std::uint64_t key, std::size_t digit) {
  return (key >> (kIndexBits + digit * kCodeDigitBits)) & (kCodeDigits - 1);
}

// Sorts keys by their codes, keeping the order of equal codes: by the indices below them, as
// the keys are made. Least significant digit first, kCodeDigitBits at a time, the counts of
// every digit taken as the keys are added; a digit that all keys share moves none, and is
// skipped. The keys move between two buffers that nothing fills in first.
class KeySorter {
 public:
  explicit KeySorter(std::size_t capacity)
      : keys(new std::uint64_t[capacity]), spare(new std::uint64_t[capacity]) {}

  void add(std::uint64_t key) {
    keys[count++] = key;
    for (std::size_t digit = 0; digit < kCodeDigitCount; ++digit) {
      ++starts[digit][codeDigit(key, digit)];
    }
  }

  // The keys added, sorted.
  const std::uint64_t* sort() {
    for (std::size_t digit = 0; count > 0 && digit < kCodeDigitCount; ++digit) {
      std::array<std::uint32_t, kCodeDigits>& digitStarts = starts[digit];
      if (digitStarts[codeDigit(keys[0], digit)] == count) {
        continue;
      }
      std::uint32_t start = 0;
      for (std::uint32_t& digitStart : digitStarts) {
        start += std::exchange(digitStart, start);
      }
      for (std::size_t k = 0; k < count; ++k) {
        spare[digitStarts[codeDigit(keys[k], digit)]++] = keys[k];
      }
      keys.swap(spare);
    }
    return keys.get();
  }

 private:
  std::unique_ptr<std::uint64_t[]> keys;
  std::unique_ptr<std::uint64_t[]> spare;
  std::size_t count = 0;
  // Per digit, the number of keys with each value; then where the next of them goes. A leaf
  // holds fewer than 2^31 items.
  std::array<std::array<std::uint32_t, kCodeDigits>, kCodeDigitCount> starts{};
};

// A cell of the grid of kGridCells per axis, from a position scaled to [0, kGridCells); a
// position that is not a number counts as 0, so that every item has a cell: the first
// selection keeps 0.0 unless the position is greater, which a NaN is not.
std::uint32_t gridCell(double scaled) {
  const double atLeastZero = 0.0 < scaled ? scaled : 0.0;
  return static_cast<std::uint32_t>(kLastCell < atLeastZero ? kLastCell : atLeastZero);
}

// The size of the lesser side rounded to whole hierarchy leaves, leaving the greater side at
// least one item.
std::size_t roundToLeaves(std::size_t lesser, std::size_t count) {
  const std::size_t rounded =
      (lesser + LeafBvh::kLeafItems / 2) / LeafBvh::kLeafItems * LeafBvh::kLeafItems;
  const std::size_t most = (count - 1) / LeafBvh::kLeafItems * LeafBvh::kLeafItems;
  return std::clamp(rounded, LeafBvh::kLeafItems, most);
}

// Where sorted keys [first, last) split: at the highest bit in which their codes differ, the
// middle of the cell they share; in the middle where they share one cell, or from
// kCurveDepth on. The lesser side is a whole number of hierarchy leaves.
std::size_t splitSize(const std::uint64_t* first, const std::uint64_t* last, std::size_t depth) {
  const auto count = static_cast<std::size_t>(last - first);
  const std::uint64_t differ = (first[0] ^ last[-1]) >> kIndexBits;
  if (depth >= kCurveDepth || differ == 0) {
    return roundToLeaves(count / 2, count);
  }
  // The highest bit set in `differ`, as a bit of the keys.
  const std::uint64_t bit = std::uint64_t{1} << (kIndexBits + 63 - __builtin_clzll(differ));
  const std::uint64_t* greater =
      std::partition_point(first, last, [bit](std::uint64_t key) { return (key & bit) == 0; });
  return roundToLeaves(static_cast<std::size_t>(greater - first), count);
}

}  // namespace

LeafBvh::LeafBvh(const std::vector<Box>& items, std::vector<std::uint32_t>& order)
    : count(items.size()) {
  if (items.size() > kIndexMask || items.size() >= kLeafFlag) {
    throw std::length_error("LeafBvh: too many objects in one leaf: " +
                            std::to_string(items.size()));
  }
  // The middle of each item's box, taken once for the bounds of the middles and its code,
  // into a buffer nothing fills in first: a loop without calls keeps the unions in registers.
  const std::size_t itemCount = items.size();
  std::unique_ptr<Point[]> middles(new Point[itemCount]);
  PointBounds middleBounds;
  PointBounds all;
  for (std::size_t i = 0; i < itemCount; ++i) {
    const Box& box = items[i];
    all.add(box.minPoint, box.maxPoint);
    for (std::size_t d = 0; d < 3; ++d) {
      middles[i][d] = 0.5 * box.minPoint[d] + 0.5 * box.maxPoint[d];
    }
    middleBounds.add(middles[i], middles[i]);
  }
  // One scale for all axes: the cells are cubes, and a thin axis adds few levels.
  const Point lowestMiddle = middleBounds.lower();
  const Point highestMiddle = middleBounds.upper();
  const Point lowest = all.lower();
  const Point highest = all.upper();
  double extent = 0.0;
  for (std::size_t d = 0; d < 3; ++d) {
    extent = std::max(extent, highestMiddle[d] - lowestMiddle[d]);
    center[d] = items.empty() ? 0.0 : 0.5 * lowest[d] + 0.5 * highest[d];
  }
  const double scale = extent > 0.0 ? static_cast<double>(kGridCells) / extent : 0.0;

  KeySorter sorter(itemCount);
  for (std::size_t i = 0; i < itemCount; ++i) {
    std::uint64_t code = 0;
    for (std::size_t d = 0; d < 3; ++d) {
      code |= std::uint64_t{kSpreadCells[gridCell((middles[i][d] - lowestMiddle[d]) * scale)]}
              << (2 - d);
    }
    sorter.add(code << kIndexBits | i);
  }
  BuildState state{items, sorter.sort()};

  // A hierarchy leaf for every kLeafItems items but the last, and one node fewer.
  const std::size_t leafCount = (items.size() + kLeafItems - 1) / kLeafItems;
  nodes.resize(leafCount > 0 ? leafCount - 1 : 0);
  build(state, 0, items.size(), 0);
  order.clear();
  order.reserve(itemCount);
  for (std::size_t k = 0; k < itemCount; ++k) {
    order.push_back(static_cast<std::uint32_t>(state.keys[k] & kIndexMask));
  }
}

LeafBvh::Summary LeafBvh::build(BuildState& state, std::size_t first, std::size_t last,
                                std::size_t depth) {
  if (last - first <= kLeafItems) {
    Summary summary;
    summary.ref = kLeafFlag | static_cast<std::uint32_t>(first);
    for (std::size_t k = first; k < last; ++k) {
      summary.add(state.items[state.keys[k] & kIndexMask]);
    }
    return summary;
  }
  const std::uint32_t index = state.nextNode++;
  const std::size_t middle = first + splitSize(state.keys + first, state.keys + last, depth);
  const Summary children[2] = {build(state, first, middle, depth + 1),
                               build(state, middle, last, depth + 1)};
  const Summary& lesser = children[0];
  const Summary& greater = children[1];
  Node& node = nodes[index];
  PointBounds::roundOutward(lesser.box, greater.box, center, node.bounds[0], node.bounds[1]);
  node.child[0] = lesser.ref;
  node.child[1] = greater.ref;
  // The fold from the empty union takes the lesser child's bounds as they are, since none is
  // a NaN; so it starts from them.
  Summary summary = lesser;
  summary.add(greater);
  summary.ref = index;
  return summary;
}

// ---- Walk ----

// What a walk needs of its ray, once per walk.
struct LeafBvh::WalkRay {
  // Per axis, the side of a node's bounds the ray enters through: 1, the upper, where it runs
  // towards smaller coordinates (a zero of either sign counts by its sign), else 0.
  std::array<int, 3> nearSide;
  // Relative to the center of the nodes' boxes.
  Point origin;
  // One over each component of the ray, times 1 - kSlabRounding for the parameters of the
  // near bounds and 1 + kSlabRounding for those of the far bounds: each parameter comes out
  // widened by its rounding, whatever its sign.
  Point nearInverse;
  Point farInverse;
};

LeafBvh::WalkRay LeafBvh::makeWalkRay(const Point& origin, const Point& ray) const {
  WalkRay walkRay;
  for (std::size_t d = 0; d < 3; ++d) {
    const double inverse = 1.0 / ray[d];
    walkRay.nearSide[d] = std::signbit(inverse) ? 1 : 0;
    walkRay.origin[d] = origin[d] - center[d];
    walkRay.nearInverse[d] = inverse * (1.0 - kSlabRounding);
    walkRay.farInverse[d] = inverse * (1.0 + kSlabRounding);
  }
  return walkRay;
}

#if defined(__SSE2__)

namespace {

__m128d loadFloats(const float (&pair)[2]) {
  return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(pair))));
}

}  // namespace

// Both children at once: the slab test of their boxes. Comparisons are arranged so that a NaN
// parameter (an origin on a box's face plane, the ray parallel to it) bounds nothing.
[[gnu::always_inline]] inline int LeafBvh::childrenMet(const Node& node, const WalkRay& walkRay) {
  __m128d entry = _mm_set1_pd(-kInfinity);
  __m128d exit = _mm_set1_pd(kInfinity);
  for (std::size_t d = 0; d < 3; ++d) {
    const int nearSide = walkRay.nearSide[d];
    const __m128d origin = _mm_set1_pd(walkRay.origin[d]);
    const __m128d nearBound = _mm_sub_pd(loadFloats(node.bounds[nearSide][d]), origin);
    const __m128d farBound = _mm_sub_pd(loadFloats(node.bounds[1 - nearSide][d]), origin);
    entry = _mm_max_pd(_mm_mul_pd(nearBound, _mm_set1_pd(walkRay.nearInverse[d])), entry);
    exit = _mm_min_pd(_mm_mul_pd(farBound, _mm_set1_pd(walkRay.farInverse[d])), exit);
  }
  const __m128d missed = _mm_or_pd(_mm_cmpgt_pd(entry, exit), _mm_cmplt_pd(exit, _mm_setzero_pd()));
  return ~_mm_movemask_pd(missed) & 3;
}

#else

inline int LeafBvh::childrenMet(const Node& node, const WalkRay& walkRay) {
  int met = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    double entry = -kInfinity;
    double exit = kInfinity;
    for (std::size_t d = 0; d < 3; ++d) {
      const int nearSide = walkRay.nearSide[d];
      const double nearBound = node.bounds[nearSide][d][i] - walkRay.origin[d];
      const double farBound = node.bounds[1 - nearSide][d][i] - walkRay.origin[d];
      entry = std::fmax(entry, nearBound * walkRay.nearInverse[d]);
      exit = std::fmin(exit, farBound * walkRay.farInverse[d]);
    }
    if (!(entry > exit || exit < 0.0)) {
      met |= 1 << i;
    }
  }
  return met;
}

#endif

void LeafBvh::collectLeaves(const Point& origin, const Point& ray, LeafList& leaves) const {
  if (count == 0) {
    return;
  }
  for (std::size_t d = 0; d < 3; ++d) {
    if (!std::isfinite(origin[d]) || !std::isfinite(ray[d])) {
      return;
    }
  }
  if (nodes.empty()) {
    leaves.push_back(0);
    return;
  }
  const WalkRay walkRay = makeWalkRay(origin, ray);
  std::array<std::uint32_t, kWalkStackSize> pending;
  std::size_t pendingCount = 0;
  std::uint32_t current = 0;
  for (;;) {
    const Node& node = nodes[current];
    const int met = childrenMet(node, walkRay);
    std::uint32_t next = kNoNode;
    for (std::size_t i = 0; i < 2; ++i) {
      if ((met & (1 << i)) == 0) {
        continue;
      }
      const std::uint32_t child = node.child[i];
      if ((child & kLeafFlag) != 0) {
        leaves.push_back(child & ~kLeafFlag);
      } else if (next == kNoNode) {
        next = child;
      } else {
        pending[pendingCount++] = child;
      }
    }
    if (next == kNoNode) {
      if (pendingCount == 0) {
        return;
      }
      next = pending[--pendingCount];
    }
    current = next;
  }
}

}  // namespace kdtree
