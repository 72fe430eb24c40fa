/*
 * Splits a binary STL file into its blocks and checks each block's header and record sizes against
 * the bytes left. It then decodes the corner floats in the block's byte order and appends them in
 * file order.
 */
#include "input/binary_stl.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace kdtree {
namespace {

constexpr std::uint64_t kHeaderSize = 80;
constexpr std::uint64_t kCountSize = 4;
constexpr std::uint64_t kRecordSize = 50;
// Within a record: the normal (three floats), then the three corners (nine floats).
constexpr std::uint64_t kFirstCornerOffset = 12;
// TetGen stores three doubles per point in an array indexed by int.
constexpr std::uint64_t kMaxCorners = INT_MAX / 3;

std::uint32_t readUint32(const unsigned char* bytes, bool byteSwapped) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // Little-endian puts byte i at bit 8i; swapped reading reverses that, so the bytes are taken
    // as big-endian.
    const int shift = byteSwapped ? 8 * (3 - i) : 8 * i;
    value |= static_cast<std::uint32_t>(bytes[i]) << shift;
  }
  return value;
}

float readFloat(const unsigned char* bytes, bool byteSwapped) {
  const std::uint32_t bits = readUint32(bytes, byteSwapped);
  float value = 0.0f;
  static_assert(sizeof value == sizeof bits);
  // The copy reinterprets the 32 bits as an IEEE float without breaking aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

[[noreturn]] void fail(const std::string& fileName, const char* what) {
  throw std::runtime_error("binary STL file " + fileName + ": " + what);
}

}  // namespace

bool isTextStl(const MeshFile& file) {
  const std::string_view bytes = file.bytes();
  // A file shorter than five bytes compares unequal, so it is treated as binary.
  return bytes.compare(0, 5, "solid") == 0 || bytes.compare(0, 5, "SOLID") == 0;
}

std::vector<Point> readBinaryStl(const MeshFile& file) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(file.bytes().data());
  const std::uint64_t fileSize = file.bytes().size();
  std::vector<Point> corners;
  std::uint64_t offset = 0;
  // The loop stops only when a block ends exactly at the end of the file. An empty file gives no
  // corners.
  while (offset < fileSize) {
    // One block: header, count, records; every size is checked against what the file holds.
    if (fileSize - offset < kHeaderSize + kCountSize) {
      fail(file.name(), "ends inside a block header");
    }
    const unsigned char* const countBytes = bytes + offset + kHeaderSize;
    offset += kHeaderSize + kCountSize;
    std::uint32_t count = readUint32(countBytes, false);
    // A big-endian count of 1000 has the bytes 00 00 03 E8. Read little-endian it is 3892510720,
    // above the limit, so reading it reversed gives 1000.
    const bool byteSwapped = count > kMaxPlainStlTriangleCount;
    if (byteSwapped) {
      count = readUint32(countBytes, true);
    }
    const std::uint64_t triangles = count;
    // The count is at most 2^32 - 1, so times 50 it cannot overflow 64 bits. For example, 2
    // triangles need 100 bytes after the count.
    if (triangles * kRecordSize > fileSize - offset) {
      fail(file.name(), "ends inside its triangle records");
    }
    // The limit is checked before reserve, so no oversized allocation is attempted.
    if (corners.size() + 3 * triangles > kMaxCorners) {
      fail(file.name(), "holds more corners than TetGen can count");
    }
    corners.reserve(corners.size() + 3 * triangles);
    for (std::uint64_t record = 0; record < triangles; ++record) {
      const unsigned char* corner = bytes + offset + record * kRecordSize + kFirstCornerOffset;
      for (int i = 0; i < 3; ++i, corner += 12) {
        corners.push_back(Point{readFloat(corner, byteSwapped), readFloat(corner + 4, byteSwapped),
                                readFloat(corner + 8, byteSwapped)});
      }
    }
    // The 16-bit attribute at the end of each record is skipped along with the normal.
    offset += triangles * kRecordSize;
  }
  return corners;
}

}  // namespace kdtree
