#include "input/mesh_file_checks.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tetgen.h>

namespace kdtree {
namespace {

// ---- Walking a file the way TetGen does ----

// Characters that part two fields; the readers step over them between numbers.
bool isSeparator(char character) {
  return std::isspace(static_cast<unsigned char>(character)) != 0 || character == ',';
}

// Whether a number token ends before `character`: at a separator, a comment or the line's end.
bool endsToken(char character) {
  return character == '\0' || character == '#' || isSeparator(character);
}

// A file read line by line through TetGen's own line functions, so that every check splits
// and tokenizes the text exactly as the reader it stands in for. Every number a check walks
// past goes through readDouble or readInt, which also tell whether the file held one whole
// number token where the reader converts one.
class TetgenTextFile {
 public:
  // Reads the file's bytes from memory (the stream only reads them, though fmemopen wants a
  // mutable buffer).
  explicit TetgenTextFile(const MeshFile& meshFile)
      : file(::fmemopen(const_cast<char*>(meshFile.bytes().data()), meshFile.bytes().size(), "r")),
        name(meshFile.name().begin(), meshFile.name().end()) {
    name.push_back('\0');
  }
  ~TetgenTextFile() {
    if (file != nullptr) {
      std::fclose(file);
    }
  }
  TetgenTextFile(const TetgenTextFile&) = delete;
  TetgenTextFile& operator=(const TetgenTextFile&) = delete;

  bool isOpen() const { return file != nullptr; }
  // The next line holding a number (comments and blank lines skipped), at its first number;
  // null at the end of the file. The node and face readers read with this.
  char* readNumberLine() {
    fieldEnd = buffer;
    return lineFunctions.readnumberline(buffer, file, name.data());
  }
  // The next non-blank line, past its leading blanks; null at the end of the file. The OFF,
  // PLY and Medit readers read with this.
  char* readLine() {
    fieldEnd = buffer;
    return lineFunctions.readline(buffer, file, &lineNumber);
  }
  // The start of the line last read, where the node reader parses its header from.
  char* line() { return buffer; }

  char* nextNumber(char* text) { return lineFunctions.findnextnumber(text); }
  char* nextField(char* text) { return lineFunctions.findnextfield(text); }
  // Where the reader looks for the number after the keyword at `keyword`, whose field then
  // counts as the last one read.
  char* skipKeyword(char* keyword) {
    fieldEnd = keyword;
    while (!endsToken(*fieldEnd)) {
      ++fieldEnd;
    }
    return nextNumber(keyword);
  }
  // Where the counts after `keyword` stand: later on its line, or on the next line when the
  // rest of its line is empty; null when the file ends first (the reader would then scan a
  // null line).
  char* countsAfter(char* keyword) {
    char* text = skipKeyword(keyword);
    return *text == '\0' ? readLine() : text;
  }

  // The number the reader converts at `*text`, with strtod or with strtol in `base` (into
  // TetGen's int); `*text` is moved past it. True when the file holds one whole number token
  // there: nothing but separators since the last field read (or the start of the line), and
  // a conversion that ends where the token does.
  bool readDouble(char** text) {
    return readToken(text, [](char* start, char** end) { std::strtod(start, end); });
  }
  bool readInt(char** text, int* value, int base = 0) {
    return readToken(text, [value, base](char* start, char** end) {
      *value = static_cast<int>(std::strtol(start, end, base));
    });
  }

 private:
  template <typename Convert>
  bool readToken(char** text, const Convert& convert) {
    bool whole = true;
    for (const char* skipped = fieldEnd; skipped < *text; ++skipped) {
      whole = whole && isSeparator(*skipped);
    }
    char* end = *text;
    convert(*text, &end);
    whole = whole && end != *text && endsToken(*end);
    fieldEnd = end;
    *text = end;
    return whole;
  }

  std::FILE* file;
  std::vector<char> name;
  int lineNumber = 0;
  char buffer[INPUTLINESIZE] = {};
  // Where the last field read ends, in `buffer`.
  const char* fieldEnd = buffer;
  tetgenio lineFunctions;
};

// Whether `count` items of `width` ints or doubles each fit TetGen's int index arithmetic.
bool fitsIntArithmetic(int count, int width) {
  return count >= 0 && (width <= 0 || count <= INT_MAX / width);
}

// ReaderForecasts for a reader that must not run, and for one that reads the file whole.
constexpr ReaderForecast kUnsafe{false, false};
ReaderForecast readsWhole(bool result) {
  return ReaderForecast{true, result};
}

// The OFF, PLY and Medit readers take the smallest face corner as the numbering's start and
// accept only 0 and 1.
bool isValidSmallestIndex(int smallestIndex) {
  return smallestIndex == 0 || smallestIndex == 1;
}

// ---- OFF and PLY bodies ----

// A vertex line of an OFF or PLY file as the reader takes it: three coordinates.
bool readsVertexLine(TetgenTextFile& file, char* text) {
  for (int axis = 0; axis < 3; ++axis) {
    if (*text == '\0' || !file.readDouble(&text)) {
      return false;
    }
    text = file.nextNumber(text);
  }
  return true;
}

// A facet line of an OFF or PLY file: its corner count, then that many corners, the smallest
// of which lowers `smallestIndex`.
bool readsFacetLine(TetgenTextFile& file, char* text, int* smallestIndex) {
  int corners = 0;
  if (!file.readInt(&text, &corners) || corners <= 0) {
    return false;
  }
  for (int corner = 0; corner < corners; ++corner) {
    text = file.nextNumber(text);
    int index = 0;
    if (*text == '\0' || !file.readInt(&text, &index)) {
      return false;
    }
    *smallestIndex = std::min(*smallestIndex, index);
  }
  return true;
}

// What the OFF or PLY reader does once it has read its lines: a count set over a partly filled
// list is unsafe; otherwise it succeeds when it read every line it declared with facets
// numbered from 0 or 1.
ReaderForecast forecastSurfaceReader(int vertexCount, int facetCount, int verticesRead,
                                     int facetsRead, int smallestIndex) {
  if ((vertexCount > 0 && verticesRead != vertexCount) ||
      (facetCount > 0 && facetsRead != facetCount)) {
    return kUnsafe;
  }
  return readsWhole(isValidSmallestIndex(smallestIndex) && verticesRead == vertexCount &&
                    facetsRead == facetCount);
}

// ---- Node files ----

// TetGen reserves room for every point attribute a node file declares and fills the ones a
// line leaves out with zeros, so a header alone could make it claim gigabytes. What it
// reserves may be at most this many bytes per byte of the file, plus a small allowance.
constexpr std::uint64_t kMaxReservedBytesPerFileByte = 64;
constexpr std::uint64_t kReservedBytesAllowance = std::uint64_t{1} << 20;

bool nodeHeaderIsSafe(std::uint64_t fileSize, int count, int attributes, int markers, int uvFlag) {
  if (!fitsIntArithmetic(count, 3) || !fitsIntArithmetic(count, attributes)) {
    return false;
  }
  const std::uint64_t points = static_cast<std::uint64_t>(count);
  std::uint64_t reserved =
      points * (3 + static_cast<std::uint64_t>(std::max(attributes, 0))) * sizeof(double);
  if (markers != 0) {
    reserved += points * sizeof(int);
  }
  if (uvFlag != 0) {
    reserved += points * sizeof(tetgenio::pointparam);
  }
  return reserved <= kMaxReservedBytesPerFileByte * fileSize + kReservedBytesAllowance;
}

}  // namespace

bool fitsTetgenFileNameBuffer(const std::string& fileName) {
  return fileName.size() < kTetgenFileNameBufferSize;
}

bool nodeFileIsSafe(const MeshFile& meshFile, int useIndex) {
  TetgenTextFile file(meshFile);
  if (!file.isOpen()) {
    return false;
  }
  if (file.readNumberLine() == nullptr) {
    return false;  // no header: the reader would parse a line it never read
  }
  int count = 0;
  int dimension = 3;
  int attributes = 0;
  int markers = 0;
  int uvFlag = 0;
  if (std::strstr(file.line(), "rbox") == nullptr) {
    // The header is parsed from the start of its line, as the reader does.
    char* text = file.line();
    if (!file.readInt(&text, &count)) {
      return false;
    }
    int* const fields[] = {&dimension, &attributes, &markers, &uvFlag};
    for (int* field : fields) {
      text = file.nextNumber(text);
      if (*text != '\0' && !file.readInt(&text, field)) {
        return false;
      }
    }
  } else {
    // A qhull rbox file: the dimension, then the count on a line of its own, no index column.
    char* text = file.line();
    if (!file.readInt(&text, &dimension)) {
      return false;
    }
    text = file.readNumberLine();
    if (text == nullptr || !file.readInt(&text, &count)) {
      return false;
    }
    useIndex = 0;
  }
  if (!nodeHeaderIsSafe(meshFile.bytes().size(), count, attributes, markers, uvFlag)) {
    return false;
  }
  for (int i = 0; i < count; ++i) {
    char* text = file.readNumberLine();
    if (text == nullptr) {
      return false;  // fewer points than the header declares
    }
    if (useIndex != 0) {
      int index = 0;
      if (!file.readInt(&text, &index)) {
        return false;
      }
      text = file.nextNumber(text);
    }
    // A point line without its coordinates makes the reader stop and discard the points; the
    // rest of the file is then never read.
    const int coordinates = dimension == 3 ? 3 : 2;
    for (int axis = 0; axis < coordinates; ++axis) {
      if (axis > 0) {
        text = file.nextNumber(text);
      }
      if (*text == '\0') {
        return true;
      }
      if (!file.readDouble(&text)) {
        return false;
      }
    }
  }
  return true;
}

bool faceFileIsSafe(const MeshFile& meshFile, int firstNumber, int numberOfPoints) {
  TetgenTextFile file(meshFile);
  if (!file.isOpen()) {
    return false;
  }
  char* text = file.readNumberLine();
  if (text == nullptr) {
    return false;
  }
  int count = 0;
  if (!file.readInt(&text, &count) || !fitsIntArithmetic(count, 3)) {
    return false;
  }
  text = file.nextNumber(text);
  int markers = 0;
  if (*text != '\0' && !file.readInt(&text, &markers)) {
    return false;
  }
  const long long firstCorner = firstNumber;
  const long long endCorner = firstCorner + numberOfPoints;
  for (int i = 0; i < count; ++i) {
    text = file.readNumberLine();
    if (text == nullptr) {
      return false;  // fewer faces than the header declares
    }
    int faceIndex = 0;  // skipped by the reader, but a number all the same
    if (!file.readInt(&text, &faceIndex)) {
      return false;
    }
    for (int corner = 0; corner < 3; ++corner) {
      text = file.nextNumber(text);
      if (*text == '\0') {
        return false;  // a missing corner: the reader throws
      }
      int index = 0;
      if (!file.readInt(&text, &index)) {
        return false;
      }
      if (index < firstCorner || index >= endCorner) {
        return false;  // a corner naming no point: the reader throws
      }
    }
  }
  return true;
}

ReaderForecast forecastOffReader(const MeshFile& meshFile) {
  TetgenTextFile file(meshFile);
  if (!file.isOpen()) {
    return kUnsafe;
  }
  int vertexCount = 0;
  int facetCount = 0;
  int edgeCount = 0;
  int verticesRead = 0;
  int facetsRead = 0;
  int smallestIndex = 0;
  char* text = nullptr;
  while ((text = file.readLine()) != nullptr) {
    if (vertexCount == 0) {
      text = std::strstr(text, "OFF");
      if (text == nullptr) {
        continue;
      }
      text = file.countsAfter(text);
      if (text == nullptr) {
        return kUnsafe;
      }
      // The reader scans the three counts in one go, as decimal numbers apart by white space.
      if (!file.readInt(&text, &vertexCount, 10) || !file.readInt(&text, &facetCount, 10) ||
          !file.readInt(&text, &edgeCount, 10) || vertexCount == 0 ||
          !fitsIntArithmetic(std::max(vertexCount, 0), 3)) {
        return kUnsafe;
      }
      if (vertexCount > 0) {
        smallestIndex = vertexCount + 1;
      }
    } else if (verticesRead < vertexCount) {
      if (!readsVertexLine(file, text)) {
        return kUnsafe;  // stops with the point list partly filled
      }
      ++verticesRead;
    } else if (facetsRead < facetCount) {
      if (!readsFacetLine(file, text, &smallestIndex)) {
        return kUnsafe;  // stops (or throws) with facets left unset
      }
      ++facetsRead;
    } else {
      break;  // the reader ignores text after the last facet
    }
  }
  return forecastSurfaceReader(vertexCount, facetCount, verticesRead, facetsRead, smallestIndex);
}

ReaderForecast forecastPlyReader(const MeshFile& meshFile) {
  TetgenTextFile file(meshFile);
  if (!file.isOpen()) {
    return kUnsafe;
  }
  bool headerEnded = false;
  bool formatSeen = false;
  int vertexCount = 0;
  int facetCount = 0;
  int verticesRead = 0;
  int facetsRead = 0;
  int smallestIndex = 0;
  const auto find = [](char* text, const char* lower, const char* upper) {
    char* found = std::strstr(text, lower);
    return found != nullptr ? found : std::strstr(text, upper);
  };
  char* text = nullptr;
  while ((text = file.readLine()) != nullptr) {
    if (!headerEnded) {
      char* found = std::strstr(text, "end_header");
      if (found == nullptr) {
        found = find(text, "End_header", "End_Header");
      }
      if (found != nullptr) {
        headerEnded = true;
        continue;
      }
      if (vertexCount == 0 || facetCount == 0) {
        found = find(text, "element", "Element");
        if (found != nullptr) {
          text = file.nextField(found);
          if (*text == '\0') {
            return kUnsafe;
          }
          if (vertexCount == 0) {
            found = find(text, "vertex", "Vertex");
            if (found != nullptr) {
              text = file.skipKeyword(found);
              if (*text == '\0' || !file.readInt(&text, &vertexCount)) {
                return kUnsafe;
              }
              if (vertexCount > 0) {
                if (!fitsIntArithmetic(vertexCount, 3)) {
                  return kUnsafe;
                }
                smallestIndex = vertexCount + 1;
              }
            }
          }
          if (facetCount == 0) {
            found = find(text, "face", "Face");
            if (found != nullptr) {
              text = file.skipKeyword(found);
              if (*text == '\0' || !file.readInt(&text, &facetCount)) {
                return kUnsafe;
              }
            }
          }
        }
      }
      if (!formatSeen) {
        found = find(text, "format", "Format");
        if (found != nullptr) {
          formatSeen = true;
          text = file.nextField(found);
          if (find(text, "ascii", "ASCII") == nullptr) {
            return kUnsafe;  // binary PLY: the reader gives up, maybe over reserved lists
          }
        }
      }
    } else if (verticesRead < vertexCount) {
      if (!readsVertexLine(file, text)) {
        return kUnsafe;  // stops with the point list partly filled
      }
      ++verticesRead;
    } else if (facetsRead < facetCount) {
      if (!readsFacetLine(file, text, &smallestIndex)) {
        return kUnsafe;  // stops (or throws) with facets left unset
      }
      ++facetsRead;
    } else {
      break;  // the reader ignores text after the last facet
    }
  }
  return forecastSurfaceReader(vertexCount, facetCount, verticesRead, facetsRead, smallestIndex);
}

ReaderForecast forecastMeditReader(const MeshFile& meshFile) {
  TetgenTextFile file(meshFile);
  if (!file.isOpen()) {
    return kUnsafe;
  }
  const auto find = [](char* text, const char* name, const char* lower, const char* upper) {
    char* found = std::strstr(text, name);
    if (found == nullptr) {
      found = std::strstr(text, lower);
    }
    return found != nullptr ? found : std::strstr(text, upper);
  };
  // A keyword's count follows it on its line or stands on the next one; the reader goes on
  // looking for keywords after the count.
  const auto readCount = [&file](char* keyword, int* count, char** text) {
    *text = file.countsAfter(keyword);
    return *text != nullptr && file.readInt(text, count);
  };
  int dimension = 0;
  int vertexCount = 0;
  int facetCount = 0;
  int facetsRead = 0;
  int tetrahedronCount = 0;
  int smallestIndex = 0;
  char* text = nullptr;
  while ((text = file.readLine()) != nullptr) {
    if (*text == '#') {
      continue;
    }
    if (dimension == 0) {
      char* found = find(text, "Dimension", "dimension", "DIMENSION");
      if (found != nullptr) {
        if (!readCount(found, &dimension, &text)) {
          return kUnsafe;
        }
        if (dimension != 2 && dimension != 3) {
          return kUnsafe;
        }
      }
    }
    if (vertexCount == 0) {
      char* found = find(text, "Vertices", "vertices", "VERTICES");
      if (found != nullptr) {
        if (!readCount(found, &vertexCount, &text) ||
            !fitsIntArithmetic(std::max(vertexCount, 0), 3)) {
          return kUnsafe;
        }
        smallestIndex = vertexCount + 1;
        for (int i = 0; i < vertexCount; ++i) {
          text = file.readLine();
          if (text == nullptr) {
            return kUnsafe;  // the point list stays partly filled
          }
          for (int axis = 0; axis < 3; ++axis) {
            if (*text == '\0') {
              return kUnsafe;
            }
            if (axis < 2 || dimension == 3) {
              if (!file.readDouble(&text)) {
                return kUnsafe;
              }
            } else if (dimension != 2) {
              return kUnsafe;  // vertices before any dimension: the reader asserts
            }
            text = file.nextNumber(text);
          }
        }
        continue;
      }
    }
    if (tetrahedronCount == 0) {
      char* found = find(text, "Tetrahedra", "tetrahedra", "TETRAHEDRA");
      if (found != nullptr) {
        if (!readCount(found, &tetrahedronCount, &text) ||
            !fitsIntArithmetic(std::max(tetrahedronCount, 0), 4)) {
          return kUnsafe;
        }
        for (int i = 0; i < tetrahedronCount; ++i) {
          text = file.readLine();
          if (text == nullptr) {
            return kUnsafe;
          }
          for (int corner = 0; corner < 4; ++corner) {
            if (*text == '\0') {
              return kUnsafe;
            }
            int index = 0;
            if (!file.readInt(&text, &index)) {
              return kUnsafe;
            }
            // Corners of tetrahedra count towards the smallest index too.
            smallestIndex = std::min(smallestIndex, index);
            text = file.nextNumber(text);
          }
        }
      }
    }
    if (facetCount == 0) {
      int corners = 0;
      char* found = find(text, "Triangles", "triangles", "TRIANGLES");
      if (found != nullptr) {
        corners = 3;
      } else {
        found = find(text, "Quadrilaterals", "quadrilaterals", "QUADRILATERALS");
        if (found != nullptr) {
          corners = 4;
        }
      }
      if (corners != 0) {
        // The reader adds a block's count to the facets it holds, negative or not, and
        // stores the next block from there.
        if (!readCount(found, &facetCount, &text) || facetCount < 0 ||
            facetsRead > INT_MAX - facetCount) {
          return kUnsafe;
        }
        for (int i = 0; i < facetCount; ++i) {
          text = file.readLine();
          if (text == nullptr) {
            return kUnsafe;
          }
          for (int corner = 0; corner < corners; ++corner) {
            if (*text == '\0') {
              return kUnsafe;
            }
            int index = 0;
            if (!file.readInt(&text, &index)) {
              return kUnsafe;
            }
            smallestIndex = std::min(smallestIndex, index);
            text = file.nextNumber(text);
          }
        }
        facetsRead += facetCount;
        facetCount = 0;
      }
    }
  }
  return readsWhole(isValidSmallestIndex(smallestIndex));
}

bool textStlFileIsSafe(const MeshFile& meshFile) {
  TetgenTextFile file(meshFile);
  if (!file.isOpen()) {
    return false;
  }
  // The reader takes three coordinates from every line naming "vertex" between a line naming
  // "solid" and one naming "endsolid", and passes over every other line.
  bool inSolid = false;
  char* text = nullptr;
  while ((text = file.readLine()) != nullptr) {
    if (!inSolid) {
      inSolid = std::strstr(text, "solid") != nullptr;
      continue;
    }
    if (std::strstr(text, "endsolid") != nullptr) {
      inSolid = false;
      continue;
    }
    char* const keyword = std::strstr(text, "vertex");
    if (keyword == nullptr) {
      continue;
    }
    text = file.skipKeyword(keyword);
    for (int axis = 0; axis < 3; ++axis) {
      if (axis > 0) {
        text = file.nextNumber(text);
      }
      if (*text == '\0') {
        return true;  // the reader gives up and leaves the record as it was
      }
      if (!file.readDouble(&text)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace kdtree
