// The one unit every rounding bound of the ray tests, the leaf hierarchy and the merge is written
// in: the unit roundoff of IEEE double arithmetic rounding to nearest, and gamma(n), the bound
// on the relative error that n rounded operations in a row can add up to.
#pragma once

#include <limits>

namespace kdtree {

// Half the distance from 1.0 to the next double: one rounded operation's result lies within
// this relative error of the exact result (without underflow).
inline constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() * 0.5;

// A product of n factors (1 + d_i), each |d_i| <= kUnitRoundoff, lies within 1 +- gamma(n).
inline constexpr double gamma(int n) {
  return (n * kUnitRoundoff) / (1 - n * kUnitRoundoff);
}

}  // namespace kdtree
