#include "input/mesh_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace kdtree {
namespace {

// Where private files and the readers' links go, tried in turn: a memory-backed directory
// first, then the C library's temporary directory for a private file too large for it. Both are
// named outright: the module takes nothing from the environment (no TMPDIR).
constexpr const char* kPrivateParents[] = {"/dev/shm", P_tmpdir};

// The copy may never change once it is checked: no write, no shrinking, no growing, and no
// seal taken off again.
constexpr unsigned kCopySeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The most one sendfile call moves; the kernel caps a call a little below 2 GiB anyway.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;
// The buffer that carries a file the kernel cannot send from, a piece at a time.
constexpr std::size_t kBufferedTransfer = std::size_t{1} << 16;

std::string describe(int error) {
  return std::generic_category().message(error);
}

// A fresh directory under `parent` that only this user may enter, named after this process, so
// that what a process killed half way leaves is known for its own; empty, with errno set, when
// it cannot be made.
std::string makePrivateDirectory(const std::string& parent) {
  std::string pattern = parent + "/quorvex-mesh-" + std::to_string(::getpid()) + "-XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Closes a descriptor on every path out of the scope that opened it.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor(descriptor) {}
  ~Descriptor() {
    if (descriptor >= 0) {
      ::close(descriptor);
    }
  }
  Descriptor(Descriptor&& other) noexcept : descriptor(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return descriptor; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(descriptor, -1); }

 private:
  int descriptor;
};

// Failures of the copy, told apart by whose they are: reading the original, or writing the
// copy (0 when neither failed).
struct CopyResult {
  int readError = 0;
  int writeError = 0;
};

// Writes all of `bytes`; false, with errno set, when the copy cannot take them.
bool writeAll(int target, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = ::write(target, bytes, count);
    if (put < 0 && errno != EINTR) {
      return false;
    }
    if (put > 0) {
      bytes += put;
      count -= static_cast<std::size_t>(put);
    }
  }
  return true;
}

// Copies [from, until) of `source` to the same place of `target`, or to the end of `source`
// when it ends first; `*end` becomes the offset the copy reached. The kernel copies, unless it
// cannot send from this kind of file (those of /proc, say): then a small buffer carries it.
CopyResult copyRange(int source, int target, off_t from, off_t until, off_t* end) {
  *end = from;
  if (::lseek(target, from, SEEK_SET) < 0) {
    return {0, errno};
  }
  std::vector<char> buffer;
  while (*end < until) {
    const auto wanted = [&](std::size_t most) {
      return static_cast<std::size_t>(std::min<off_t>(until - *end, static_cast<off_t>(most)));
    };
    ssize_t moved = 0;
    if (buffer.empty()) {
      off_t offset = *end;
      moved = ::sendfile(target, source, &offset, wanted(kLargestTransfer));
      if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
        buffer.resize(kBufferedTransfer);
        continue;
      }
      // sendfile does not say which side failed; these only the copy's side gives.
      if (moved < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        return {0, errno};
      }
    } else {
      moved = ::pread(source, buffer.data(), wanted(buffer.size()), *end);
      if (moved > 0 && !writeAll(target, buffer.data(), static_cast<std::size_t>(moved))) {
        return {0, errno};
      }
    }
    if (moved < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {errno, 0};
    }
    if (moved == 0) {
      break;  // the original ends here
    }
    *end += moved;
  }
  return {};
}

// Copies all of `source` into the empty `target` in the kernel: each extent of data at its own
// offset, so that holes stay holes, then whatever lies past the size the file reported (a file
// that grows while it is read, or one of /proc, which reports none). The copy ends where the
// original does.
CopyResult copyFile(int source, int target) {
  constexpr off_t kToTheEnd = std::numeric_limits<off_t>::max();
  off_t position = 0;
  for (;;) {
    off_t data = ::lseek(source, position, SEEK_DATA);
    off_t hole = kToTheEnd;
    if (data >= 0) {
      hole = ::lseek(source, data, SEEK_HOLE);
      if (hole < 0) {
        return {errno, 0};
      }
    } else if (errno == ENXIO) {
      data = std::max(position, ::lseek(source, 0, SEEK_END));  // no data past `position`
    } else if (errno == EINVAL) {
      data = position;  // a file system that tells no extents: read on to the end
    } else {
      return {errno, 0};
    }
    off_t end = data;
    if (const CopyResult result = copyRange(source, target, data, hole, &end);
        result.readError != 0 || result.writeError != 0) {
      return result;
    }
    if (hole == kToTheEnd || end < hole) {
      // The original ends at `end`; a hole it ends with becomes part of the copy here.
      if (::ftruncate(target, end) != 0) {
        return {0, errno};
      }
      return {};
    }
    position = hole;
  }
}

// A copy in a file of its own, where no anonymous in-memory file can serve.
struct PrivateFile {
  int descriptor = -1;
  std::string directory;
  std::string path;
  CopyResult result;
};

// Makes a fresh directory under `parent` with a file in it and copies `source` there; on a
// failure nothing is left behind.
PrivateFile copyIntoPrivateFile(const std::string& parent, int source) {
  PrivateFile file;
  file.directory = makePrivateDirectory(parent);
  if (file.directory.empty()) {
    file.result.writeError = errno;
    return file;
  }
  file.path = file.directory + "/copy";
  file.descriptor =
      ::open(file.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  file.result = file.descriptor < 0 ? CopyResult{0, errno} : copyFile(source, file.descriptor);
  if (file.result.readError != 0 || file.result.writeError != 0) {
    if (file.descriptor >= 0) {
      ::close(file.descriptor);
      ::unlink(file.path.c_str());
    }
    ::rmdir(file.directory.c_str());
  }
  return file;
}

// Opens `fileName` for reading; throws meshFileError unless it is a regular file.
Descriptor openRegularFile(const std::string& fileName) {
  // Non-blocking, so that opening a pipe without a writer returns at once to be refused.
  Descriptor file(::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    throw meshFileError(fileName, error == ENOENT || error == ENOTDIR
                                      ? "does not exist"
                                      : "cannot be opened: " + describe(error));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw meshFileError(fileName, "cannot be read: " + describe(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    throw meshFileError(fileName, "is not a regular file");
  }
  return file;
}

// The name under which a descriptor of this process opens its file, if /proc shows it.
bool procPathOpens(const std::string& path) {
  return ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

MeshFileError meshFileError(const std::string& fileName, const std::string& problem) {
  return MeshFileError("TetgenAdapter::getPolyhedralSource(): File " + fileName + " " + problem);
}

// ---- The copy ----

MeshFile::MeshFile(std::string name) : fileName(std::move(name)) {
  const Descriptor source = openRegularFile(fileName);
  const auto fail = [&](const char* problem, int error) {
    release();
    throw meshFileError(fileName, problem + describe(error));
  };

  Descriptor memory(::memfd_create("quorvex-mesh", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const std::string memoryPath = "/proc/self/fd/" + std::to_string(memory.get());
  if (memory.get() >= 0 && procPathOpens(memoryPath)) {
    copy = memory.release();
    copyName = memoryPath;
    const CopyResult result = copyFile(source.get(), copy);
    if (result.readError != 0) {
      fail("cannot be read: ", result.readError);
    }
    if (result.writeError != 0) {
      fail("cannot be copied for reading: ", result.writeError);
    }
    if (::fcntl(copy, F_ADD_SEALS, kCopySeals) != 0) {
      fail("cannot be copied for reading: ", errno);
    }
  } else {
    // Only a failure to write is the directory's: a read error ends the tries.
    PrivateFile file;
    for (const char* parent : kPrivateParents) {
      file = copyIntoPrivateFile(parent, source.get());
      if (file.result.writeError == 0) {
        break;
      }
    }
    if (file.result.readError != 0) {
      fail("cannot be read: ", file.result.readError);
    }
    if (file.result.writeError != 0) {
      fail("cannot be copied for reading: ", file.result.writeError);
    }
    copy = file.descriptor;
    copyName = file.path;
    privateDirectory = file.directory;
  }

  struct stat status {};
  if (::fstat(copy, &status) != 0) {
    fail("cannot be copied for reading: ", errno);
  }
  size = static_cast<std::size_t>(status.st_size);
  // An empty file has nothing to map; its bytes stay the empty text.
  if (size > 0) {
    void* const view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, copy, 0);
    if (view == MAP_FAILED) {
      size = 0;
      fail("cannot be copied for reading: ", errno);
    }
    contents = static_cast<const char*>(view);
    mapped = true;
  }
}

MeshFile::~MeshFile() {
  release();
}

void MeshFile::release() noexcept {
  if (mapped) {
    ::munmap(const_cast<char*>(contents), size);
    mapped = false;
  }
  contents = "";
  size = 0;
  if (copy >= 0) {
    ::close(copy);
    copy = -1;
  }
  if (!privateDirectory.empty()) {
    ::unlink(copyName.c_str());
    ::rmdir(privateDirectory.c_str());
    privateDirectory.clear();
  }
}

// ---- The readers' link ----

ReaderPath::ReaderPath(const MeshFile& file, const std::string& extension) {
  int error = 0;
  for (const char* parent : kPrivateParents) {
    directory = makePrivateDirectory(parent);
    if (directory.empty()) {
      error = errno;
      continue;
    }
    stemName = directory + "/mesh";
    linkName = stemName + "." + extension;
    if (::symlink(file.copyPath().c_str(), linkName.c_str()) == 0) {
      return;
    }
    error = errno;
    ::rmdir(directory.c_str());
    directory.clear();
  }
  throw meshFileError(file.name(), "cannot be linked for reading: " + describe(error));
}

void ReaderPath::removeNow() noexcept {
  if (!directory.empty()) {
    ::unlink(linkName.c_str());
    ::rmdir(directory.c_str());
    directory.clear();
  }
}

}  // namespace kdtree
