// Reads a mesh from a list of mesh files through TetGen and hands it back as a PolySource.
//
// Each path is dispatched by its extension to a loader; every loader reads into the adapter's
// one TetGen record. A node file gives the vertices and a face file the faces (so a node file
// followed by a face file gives a mesh); an OFF, PLY, STL or Medit file gives a point set that
// TetGen tetrahedralizes, and the points with the triangles of their convex hull are handed
// back. Faces always index the vertices from 0, whatever numbering the files used.
//
// Guarantee: no file makes the process crash or read past the file. Each file is read once
// (see mesh_file.h): a path that is not a regular file this process can read is refused with
// its name and the reason, and TetGen parses a sealed private copy of exactly the bytes that
// were checked. A file that TetGen 1.5 cannot read safely is refused before its reader runs (see
// mesh_file_checks.h) and reported as a library failure, as TetGen's own failures are;
// TetGen's console output is discarded.
//
// Threads: adapters may load on any number of threads at once. TetGen keeps process-wide state
// (its predicates, and the `stdout` swapped while it prints), so the TetGen part of every load
// runs under one process-wide lock; the copies into memory run side by side.
#pragma once

// The packaged TetGen library is built for library use; its header must agree.
#ifndef TETLIBRARY
#define TETLIBRARY
#endif
#include <tetgen.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/geometry.h"
#include "core/mesh.h"
#include "input/mesh_file.h"
#include "input/mesh_file_checks.h"
#include "input/point_set_check.h"

namespace kdtree {

// The texts of the failures that are TetGen's (or that TetGen would report as its own).
inline constexpr const char* kTetgenFailureMessage =
    "The mesh was not read because of an error in Tetgen! This could indicate several issues, "
    "e. g. issues with the node assignment like they appear if either no nodes were read in at "
    "all or if no assignment was possible.";
inline constexpr const char* kFileOrderHint =
    " A second possible issue could be a wrong file order, e.g. the .face file was read before "
    "the .node file. In this case just reverse the parameters in the input file list.";

class TetgenAdapter {
 public:
  explicit TetgenAdapter(std::vector<std::string> filePaths);
  // The loaders are bound to this adapter and `io` owns raw lists: it stays where it was made.
  TetgenAdapter(const TetgenAdapter&) = delete;
  TetgenAdapter& operator=(const TetgenAdapter&) = delete;

  // Reads every path in order and returns copies of the vertices and faces read. Throws
  // std::runtime_error for a missing file, one that is not a readable regular file, a refused
  // second source of vertices or faces and any failure of TetGen, std::out_of_range for an
  // extension that names no loader, and std::filesystem::filesystem_error when the existence query
  // itself fails.
  PolySource getPolyhedralSource();

 private:
  // The loaders, each given the file name without its extension.
  void loadNodeFile(const std::string& name);
  void loadFaceFile(const std::string& name);
  void loadOffFile(const std::string& name);
  void loadPlyFile(const std::string& name);
  void loadStlFile(const std::string& name);
  void loadMeshFile(const std::string& name);

  // Refusals of a second source of vertices or faces.
  void requireNoPoints(const std::string& name, const std::string& key) const;
  void requireNoFaces(const std::string& name, const std::string& key) const;
  // Runs `read` (the checks, a reader and its copy-out) under the TetGen lock with TetGen's
  // output silenced; any failure but the file's own (MeshFileError) becomes the library-failure
  // text, followed by the file-order hint when `withFileOrderHint` is set.
  void readThroughTetgen(const std::function<void()>& read, bool withFileOrderHint);
  // The loader of a surface-mesh format keyed `key`: its guards, then its reader on the file's
  // copy if the forecast allows, then the conversion step.
  void readSurfaceMesh(const std::string& name, const std::string& key,
                       ReaderForecast (*forecast)(const MeshFile& file),
                       const std::function<bool(char* fileName)>& reader);
  // Frees the empty lists a reader may leave behind, before the next reader replaces them.
  void releaseEmptyPointLists();
  void storeStlTriangles(const std::vector<Point>& corners);

  void extractVertices();
  // Corners are stored relative to `firstNumber`, so that faces index the vertices from 0.
  void extractFaces(int firstNumber);
  void tetrahedralizeInput();

  tetgenio io;
  std::vector<std::string> filePaths;
  std::vector<Point> meshVertices;
  std::vector<Face> meshFaces;
  std::map<std::string, std::function<void(const std::string&)>> loaders;
};

}  // namespace kdtree
