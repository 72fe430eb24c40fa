// The binary STL reader that TetGen 1.5 lacks (it reads text STL only).
//
// A binary STL file is one or more blocks of an 80-byte header, a 32-bit little-endian
// triangle count and that many 50-byte records (a normal, three corners as 32-bit floats, a
// 16-bit attribute). A count above kMaxPlainStlTriangleCount marks a big-endian block: the count
// and every number of its records are read with their bytes reversed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "input/mesh_file.h"

namespace kdtree {

// No binary STL block holds more triangles than this; a larger count is taken as byte-swapped.
inline constexpr std::uint32_t kMaxPlainStlTriangleCount = 100000000;

// Whether the file begins with "solid" or "SOLID", which marks text STL. Any other file,
// an empty one included, is binary STL.
bool isTextStl(const MeshFile& file);

// The corners of every triangle of a binary STL file, three per triangle in file order, from
// every block up to the end of the file. Throws std::runtime_error when the file ends inside a
// block, or when it holds more corners than TetGen's int arithmetic can count.
std::vector<Point> readBinaryStl(const MeshFile& file);

}  // namespace kdtree
