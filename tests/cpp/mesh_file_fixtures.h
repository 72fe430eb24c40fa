// Small mesh files that the mesh file tests write for themselves, and a way to run a case in a
// child process so that a crash fails the case instead of ending the test run.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "core/mesh.h"
#include "input/tetgen_adapter.h"

namespace kdtree::test {

// The adapter's two failure texts for TetGen's errors, without and with the file-order hint.
inline const std::string kFailure = kTetgenFailureMessage;
inline const std::string kFailureWithHint = std::string(kTetgenFailureMessage) + kFileOrderHint;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvex-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  std::string path(const std::string& name) const { return (root / name).string(); }

  // Writes `contents` to the file `name` (directories on the way are made) and returns its path.
  std::string write(const std::string& name, const std::string& contents) const {
    const std::filesystem::path file = root / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    return file.string();
  }

 private:
  std::filesystem::path root;
};

// Makes `directory` the working directory while it lives, for cases about relative names.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& directory)
      : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous;
};

using Triangle = std::array<Point, 3>;

// One binary STL block: 80-byte header, 32-bit count, 50-byte records; the count and every
// number are written big-endian when `byteSwapped` is set.
inline std::string binaryStlBlock(const std::vector<Triangle>& triangles, bool byteSwapped,
                                  std::uint32_t declaredCount) {
  std::string block(80, 'b');
  const auto put32 = [&](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      const int shift = byteSwapped ? 8 * (3 - i) : 8 * i;
      block += static_cast<char>((value >> shift) & 0xff);
    }
  };
  const auto putFloat = [&](double value) {
    const float single = static_cast<float>(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    put32(bits);
  };
  put32(declaredCount);
  for (const Triangle& triangle : triangles) {
    for (int i = 0; i < 3; ++i) {
      putFloat(0.0);  // the normal, which the reader ignores
    }
    for (const Point& corner : triangle) {
      for (double coordinate : corner) {
        putFloat(coordinate);
      }
    }
    block += std::string(2, '\0');
  }
  return block;
}

inline std::string binaryStlBlock(const std::vector<Triangle>& triangles, bool byteSwapped) {
  return binaryStlBlock(triangles, byteSwapped, static_cast<std::uint32_t>(triangles.size()));
}

inline std::string textStl(const std::vector<Triangle>& triangles) {
  std::string text = "solid test\n";
  for (const Triangle& triangle : triangles) {
    text += "facet normal 0 0 0\nouter loop\n";
    for (const Point& corner : triangle) {
      text += "vertex " + std::to_string(corner[0]) + " " + std::to_string(corner[1]) + " " +
              std::to_string(corner[2]) + "\n";
    }
    text += "endloop\nendfacet\n";
  }
  return text + "endsolid test\n";
}

// The closed surface of the octahedron with corners at ±1 on each axis.
inline std::vector<Triangle> octahedron() {
  const Point corners[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  std::vector<Triangle> triangles;
  for (int x : {0, 1}) {
    for (int y : {2, 3}) {
      for (int z : {4, 5}) {
        triangles.push_back({corners[x], corners[y], corners[z]});
      }
    }
  }
  return triangles;
}

// A tetrahedron as a node file and a face file, its points numbered from `first`.
inline const std::vector<Point> kTetrahedronVertices{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}};
inline const std::vector<Face> kTetrahedronFaces{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

inline std::string tetrahedronNodeFile(int first) {
  std::string text = "# the corners\n4 3 0 0\n";
  for (int i = 0; i < 4; ++i) {
    const Point& p = kTetrahedronVertices[i];
    text += std::to_string(i + first) + " " + std::to_string(p[0]) + " " + std::to_string(p[1]) +
            " " + std::to_string(p[2]) + "\n";
  }
  return text;
}

inline std::string tetrahedronFaceFile(int first) {
  std::string text = "4 0\n";
  for (int i = 0; i < 4; ++i) {
    text += std::to_string(i + first);
    for (std::size_t corner : kTetrahedronFaces[i]) {
      text += " " + std::to_string(corner + first);
    }
    text += "\n";
  }
  return text;
}

inline const std::string kEmptyFaceFile = "0 0\n";

// The unit cube as OFF: 8 corners, 6 quadrilaterals.
inline const std::string kCubeOff =
    "OFF\n8 6 0\n"
    "0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n"
    "4 0 3 2 1\n4 4 5 6 7\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n";

inline PolySource read(const std::vector<std::string>& paths) {
  TetgenAdapter adapter(paths);
  return adapter.getPolyhedralSource();
}

// What reading the paths gives, as text: the counts of vertices and faces, or the exception.
inline std::string outcomeOf(const std::vector<std::string>& paths) {
  try {
    const auto [vertices, faces] = read(paths);
    return std::to_string(vertices.size()) + " vertices, " + std::to_string(faces.size()) +
           " faces";
  } catch (const std::out_of_range& error) {
    return std::string("out_of_range: ") + error.what();
  } catch (const std::exception& error) {
    return error.what();
  }
}

// How long a child of runInChild may run before its alarm, where a case sets one, ends it as hung.
inline constexpr unsigned kChildTimeoutSeconds = 60;

// Runs `body` in a child process and returns what it returned, or "exception: " and the text
// of what it threw, or "killed by signal N" or "exited with status N" when the child died.
inline std::string runInChild(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) {
    return "no pipe";
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    std::string outcome;
    try {
      outcome = body();
    } catch (const std::exception& error) {
      outcome = std::string("exception: ") + error.what();
    } catch (...) {
      outcome = "unknown exception";
    }
    const char* data = outcome.data();
    std::size_t left = outcome.size();
    while (left > 0) {
      const ssize_t written = ::write(channel[1], data, left);
      if (written <= 0) {
        break;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string outcome;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0) {
    outcome.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));  // a sanitizer's report
  }
  return outcome;
}

}  // namespace kdtree::test
