// The checks that keep hostile files away from TetGen 1.5's readers (the points they leave for
// the conversion are checked by point_set_check.h).
//
// TetGen's readers trust their input: an empty or truncated node or face file makes them read
// through a null line, a count that overflows TetGen's int arithmetic makes them write past
// their lists, and a truncated OFF, PLY or Medit file leaves a count set over a partly filled
// list (and an OFF or PLY facet list whose unread entries the record's destructor frees). Each
// check below walks the bytes of a file the way the matching TetGen reader will walk the same
// bytes, with TetGen's own line functions, and tells before the reader runs whether it can run
// safely.
//
// TetGen's readers also take numbers loosely: they skip whatever cannot start a number and stop
// converting inside a token, so `x1` is read as 1, `1.4abc` as 1.4 and `np.float64(1.4)` as 0.
// The checks refuse a file in which a field that must be a number (a count, an index, a
// coordinate) is not one whole number token, one that strtod or strtol (as the reader
// converts it) takes to its end. Separators (white space and commas), comments, and further
// attributes or markers after the required fields stay as the readers allow them.
//
// Guarantee: a file that a check passes is read by TetGen without reading past its end,
// without overflowing a count, with every required number read as it is written, and leaves
// every list of the record either whole or empty.
#pragma once

#include <cstddef>
#include <string>

#include "input/mesh_file.h"

namespace kdtree {

// TetGen holds a file name, extension and terminating zero included, in a buffer this long.
inline constexpr std::size_t kTetgenFileNameBufferSize = 1024;

// Whether TetGen's readers can hold this file name (extension included) in their buffer.
bool fitsTetgenFileNameBuffer(const std::string& fileName);

// What a TetGen reader of a mesh format will do with a file.
struct ReaderForecast {
  // The reader neither reads past the file nor overflows a count, and leaves every list of
  // the record whole; only then may it run.
  bool safe = false;
  // Its result when it is safe: false for a file it reads whole but still rejects (say, for
  // the numbering of its faces), which leaves the points usable.
  bool result = false;
};

// A node file for tetgenio::load_node on a record whose `useindex` is `useIndex`.
bool nodeFileIsSafe(const MeshFile& file, int useIndex);

// A face file for tetgenio::load_face on a record holding `numberOfPoints` points numbered from
// `firstNumber`. Besides the node file's checks this refuses a missing corner and a corner
// outside the points, on which the reader would throw (and leak its open file).
bool faceFileIsSafe(const MeshFile& file, int firstNumber, int numberOfPoints);

ReaderForecast forecastOffReader(const MeshFile& file);
ReaderForecast forecastPlyReader(const MeshFile& file);
// For tetgenio::load_medit with `istetmesh` 0.
ReaderForecast forecastMeditReader(const MeshFile& file);

// A text STL file for tetgenio::load_stl. The reader runs safely on any file; this refuses a
// file whose corners it would not read as they are written.
bool textStlFileIsSafe(const MeshFile& file);

}  // namespace kdtree
