// A mesh file read once into memory that dies with the process, and the name by which TetGen's
// readers open it.
//
// The file named by a caller is opened once and copied by the kernel, without a buffer of ours,
// into an anonymous in-memory file (memfd_create) that is then sealed against writing, shrinking
// and growing. The checks of mesh_file_checks.h read a read-only mapping of that copy, and
// TetGen's readers, which open files by name, open the same copy through /proc/self/fd. So a
// file replaced or changed on disk while it is loaded is read as one version, checked and
// parsed alike, never as two; its bytes are held once; and no byte of it outlives the process,
// whatever ends it. The holes of a sparse file stay holes in the copy: they cost no memory, and
// a file that a check refuses costs only the pages the check has read.
//
// Where the kernel makes no anonymous in-memory files or /proc is not mounted, the copy is a
// file in a fresh directory that only this user may enter (named after the process), under /dev/shm
// or, when it does not fit there, the C library's temporary directory; it is removed with the
// MeshFile.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kdtree {

// A mesh file that is not read, named in the message.
class MeshFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "TetgenAdapter::getPolyhedralSource(): File ", the file's name, a blank and `problem` (say
// "does not exist").
MeshFileError meshFileError(const std::string& fileName, const std::string& problem);

// The bytes of one regular file, read through a single open descriptor into a private copy.
class MeshFile {
 public:
  // Copies the file whole. Throws meshFileError when it does not exist, cannot be opened, is not
  // a regular file (a directory, a pipe, a device: nothing that could block or never end is
  // read), cannot be read, or cannot be copied.
  explicit MeshFile(std::string fileName);
  ~MeshFile();
  MeshFile(const MeshFile&) = delete;
  MeshFile& operator=(const MeshFile&) = delete;

  const std::string& name() const { return fileName; }
  // The copy's bytes, mapped read-only; they never change while the MeshFile lives.
  std::string_view bytes() const { return {contents, size}; }
  // A name that opens the copy for reading: /proc/self/fd/N, or the private file's own path.
  const std::string& copyPath() const { return copyName; }

 private:
  void release() noexcept;

  std::string fileName;
  int copy = -1;
  std::string copyName;
  // Set only for the private file: its directory, removed with it.
  std::string privateDirectory;
  const char* contents = "";
  std::size_t size = 0;
  bool mapped = false;
};

// The name by which a TetGen reader opens a MeshFile's copy: a symbolic link "mesh." followed
// by the extension, so that the reader picks its format from the name as it would from the
// original, to the copy, in a fresh directory that only this user may enter. The link holds no
// byte of the file. It is made just before the reader runs and removed, with its directory, as
// soon as the reader has opened the copy (see removeNow) or at the latest with the object.
class ReaderPath {
 public:
  // Throws meshFileError, naming the original file, when the link cannot be made.
  ReaderPath(const MeshFile& file, const std::string& extension);
  ~ReaderPath() { removeNow(); }
  ReaderPath(const ReaderPath&) = delete;
  ReaderPath& operator=(const ReaderPath&) = delete;

  // The link's name without its extension, as the node and face readers take it.
  const std::string& stem() const { return stemName; }
  // The link's whole name, as the OFF, PLY, STL and Medit readers take it.
  const std::string& name() const { return linkName; }

  // Removes the link and its directory now; a reader that has opened the copy reads on. Makes
  // no allocation, so that it may run inside the C library's output functions.
  void removeNow() noexcept;

 private:
  std::string directory;
  std::string stemName;
  std::string linkName;
};

}  // namespace kdtree
