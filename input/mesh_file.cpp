#include "input/mesh_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace kdtree {
namespace {

// Where the private copies go, tried in turn: a memory-backed directory first, since a copy is
// read once and removed, then the C library's temporary directory for a copy too large for it.
// Both are named outright: the module takes nothing from the environment (no TMPDIR).
constexpr const char* kPrivateCopyParents[] = {"/dev/shm", P_tmpdir};

std::string describe(int error) {
  return std::generic_category().message(error);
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
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return descriptor; }
  // Closes now, with the result of close (a failed write may only show here).
  bool close() {
    const int closing = descriptor;
    descriptor = -1;
    return ::close(closing) == 0;
  }

 private:
  int descriptor;
};

}  // namespace

std::runtime_error meshFileError(const std::string& fileName, const std::string& problem) {
  return std::runtime_error("TetgenAdapter::getPolyhedralSource(): File " + fileName + " " +
                            problem);
}

MeshFile::MeshFile(std::string name) : fileName(std::move(name)) {
  // Non-blocking, so that opening a pipe without a writer returns at once to be refused.
  const Descriptor file(::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
  // Room for the size the file has now and one byte more, so that a file that keeps its size
  // is read without growing the buffer; a file that grows meanwhile is read to its new end.
  contents.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) {
      contents.resize(2 * contents.size());
    }
    const ssize_t got = ::read(file.get(), contents.data() + filled, contents.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw meshFileError(fileName, "cannot be read: " + describe(errno));
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  contents.resize(filled);
}

PrivateCopy::PrivateCopy(const MeshFile& file, const std::string& extension) {
  int error = 0;
  for (const char* parent : kPrivateCopyParents) {
    error = copyInto(parent, file.bytes(), extension);
    if (error == 0) {
      return;
    }
  }
  throw meshFileError(file.name(), "cannot be copied for reading: " + describe(error));
}

int PrivateCopy::copyInto(const std::string& parent, const std::string& bytes,
                          const std::string& extension) {
  std::string pattern = parent + "/quorvex-mesh-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return errno;
  }
  directory = pattern;
  stemName = directory + "/mesh";
  fileName = stemName + "." + extension;
  // Written in full before any reader sees it; a copy that fails leaves nothing behind.
  Descriptor copy(
      ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int error = copy.get() < 0 ? errno : 0;
  for (std::size_t written = 0; error == 0 && written < bytes.size();) {
    const ssize_t put = ::write(copy.get(), bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      error = errno == EINTR ? 0 : errno;
    } else {
      written += static_cast<std::size_t>(put);
    }
  }
  if (error == 0 && !copy.close()) {
    error = errno;
  }
  if (error != 0) {
    remove();
  }
  return error;
}

PrivateCopy::~PrivateCopy() {
  remove();
}

void PrivateCopy::remove() noexcept {
  ::unlink(fileName.c_str());
  ::rmdir(directory.c_str());
}

}  // namespace kdtree
