// A mesh file read once, and the private copy of it that TetGen reads.
//
// The file named by a caller is opened once and read whole; the checks of mesh_file_checks.h
// run on those bytes, and TetGen's readers, which open files by name, are handed a copy of the
// same bytes that no one else knows of. A file replaced or changed on disk while it is loaded
// is therefore read as one version, checked and parsed alike, never as two.
#pragma once

#include <stdexcept>
#include <string>

namespace kdtree {

// The error for a mesh file that is not read: "TetgenAdapter::getPolyhedralSource(): File ",
// the file's name, a blank and `problem` (say "does not exist").
std::runtime_error meshFileError(const std::string& fileName, const std::string& problem);

// The bytes of one regular file, read through a single open descriptor.
class MeshFile {
 public:
  // Reads the file whole. Throws meshFileError when it does not exist, cannot be opened, is not
  // a regular file (a directory, a pipe, a device: nothing that could block or never end is
  // read), or cannot be read.
  explicit MeshFile(std::string fileName);

  const std::string& name() const { return fileName; }
  const std::string& bytes() const { return contents; }

 private:
  std::string fileName;
  std::string contents;
};

// A copy of a mesh file's bytes in a fresh directory that only this user may enter, named
// "mesh." followed by `extension`, so that TetGen's readers pick their format from the name as
// they would from the original. The directory and the copy are removed with the object.
class PrivateCopy {
 public:
  // Throws meshFileError, naming the original file, when the copy cannot be made.
  PrivateCopy(const MeshFile& file, const std::string& extension);
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  // The copy's name without its extension, as the node and face readers take it.
  const std::string& stem() const { return stemName; }
  // The copy's whole name, as the OFF, PLY, STL and Medit readers take it.
  const std::string& name() const { return fileName; }

 private:
  // Makes the directory under `parent` and the copy in it; 0, or the error by which it failed,
  // with nothing left behind.
  int copyInto(const std::string& parent, const std::string& bytes, const std::string& extension);
  void remove() noexcept;

  std::string directory;
  std::string stemName;
  std::string fileName;
};

}  // namespace kdtree
