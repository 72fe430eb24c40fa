#include "input/binary_stl.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <fstream>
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
// Records are read in chunks of this many, so a large file never sits in memory twice.
constexpr std::uint64_t kRecordsPerChunk = 4096;

std::uint32_t readUint32(const unsigned char* bytes, bool byteSwapped) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int shift = byteSwapped ? 8 * (3 - i) : 8 * i;
    value |= static_cast<std::uint32_t>(bytes[i]) << shift;
  }
  return value;
}

float readFloat(const unsigned char* bytes, bool byteSwapped) {
  const std::uint32_t bits = readUint32(bytes, byteSwapped);
  float value = 0.0f;
  static_assert(sizeof value == sizeof bits);
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

[[noreturn]] void fail(const std::string& fileName, const char* what) {
  throw std::runtime_error("binary STL file " + fileName + ": " + what);
}

}  // namespace

bool isTextStl(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  std::array<char, 5> start{};
  if (!file.read(start.data(), start.size())) {
    return false;
  }
  const std::string keyword(start.begin(), start.end());
  return keyword == "solid" || keyword == "SOLID";
}

std::vector<Point> readBinaryStl(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary | std::ios::ate);
  if (!file) {
    fail(fileName, "cannot be opened");
  }
  const std::streamoff end = file.tellg();
  if (end < 0) {
    fail(fileName, "has no size");
  }
  const std::uint64_t fileSize = static_cast<std::uint64_t>(end);
  file.seekg(0);

  std::vector<Point> corners;
  std::vector<unsigned char> chunk;
  std::uint64_t offset = 0;
  while (offset < fileSize) {
    // One block: header, count, records; every size is checked against what the file holds.
    if (fileSize - offset < kHeaderSize + kCountSize) {
      fail(fileName, "ends inside a block header");
    }
    std::array<unsigned char, kHeaderSize + kCountSize> header{};
    if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) {
      fail(fileName, "cannot be read");
    }
    offset += header.size();
    std::uint32_t count = readUint32(header.data() + kHeaderSize, false);
    const bool byteSwapped = count > kMaxPlainStlTriangleCount;
    if (byteSwapped) {
      count = readUint32(header.data() + kHeaderSize, true);
    }
    const std::uint64_t triangles = count;
    if (triangles * kRecordSize > fileSize - offset) {
      fail(fileName, "ends inside its triangle records");
    }
    if (corners.size() + 3 * triangles > kMaxCorners) {
      fail(fileName, "holds more corners than TetGen can count");
    }
    corners.reserve(corners.size() + 3 * triangles);
    for (std::uint64_t done = 0; done < triangles;) {
      const std::uint64_t records = std::min(kRecordsPerChunk, triangles - done);
      chunk.resize(records * kRecordSize);
      if (!file.read(reinterpret_cast<char*>(chunk.data()),
                     static_cast<std::streamsize>(chunk.size()))) {
        fail(fileName, "cannot be read");
      }
      for (std::uint64_t record = 0; record < records; ++record) {
        const unsigned char* corner = chunk.data() + record * kRecordSize + kFirstCornerOffset;
        for (int i = 0; i < 3; ++i, corner += 12) {
          corners.push_back(Point{readFloat(corner, byteSwapped),
                                  readFloat(corner + 4, byteSwapped),
                                  readFloat(corner + 8, byteSwapped)});
        }
      }
      done += records;
    }
    offset += triangles * kRecordSize;
  }
  return corners;
}

}  // namespace kdtree
