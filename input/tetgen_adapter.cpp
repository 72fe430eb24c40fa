#include "input/tetgen_adapter.h"

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/log.h"
#include "input/binary_stl.h"
#include "input/mesh_file.h"

namespace kdtree {
namespace {

// TetGen's readers take a mutable, zero-terminated name.
std::vector<char> characters(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

// ---- TetGen's process-wide state ----

// TetGen's conversion keeps process-wide state for its geometric predicates, and the silencer
// below swaps the process-wide `stdout`: the TetGen part of every load (the checks, the reader,
// the conversion) runs under this one lock, whichever thread loads.
std::mutex& tetgenMutex() {
  static std::mutex mutex;
  return mutex;
}

// What the discarding stream listens for: the first words of the reader that runs on `thread`
// with a link to its file's copy. Set and cleared under tetgenMutex; atomic, since any thread
// may write into the discarding stream (see StdoutSilencer).
struct ReaderListener {
  std::atomic<ReaderPath*> path{nullptr};
  std::atomic<std::thread::id> thread{};
};

ReaderListener& readerListener() {
  static ReaderListener listener;
  return listener;
}

// ---- TetGen's console output ----

// Discards what TetGen prints while it lives. TetGen 1.5 writes to the console through C stdio's
// standard output alone (printf, puts and putchar; it never names stderr, which only a failed
// assertion reaches on its way to abort), so the C library's `stdout` stream is swapped for one
// that drops every byte, and put back on destruction. No file descriptor is opened, closed or
// redirected: whatever writes to descriptors 1 and 2 directly keeps its output, and a closed
// descriptor stays closed. Streams that took hold of `stdout` before, the logger's console sink
// among them, keep writing to the real one; the logger is therefore made before any swap.
// The swap is process-wide for C stdio: silenced stretches run only under tetgenMutex, so they
// never overlap and every one puts back the real stream. Another thread that prints through
// `stdout` meanwhile loses that output: all it writes while TetGen runs, and what it writes just
// after through the discarding stream if it picked that up before the swap back. The
// discarding stream is therefore made once and never closed, so that such a late writer never
// meets a freed stream. Where it cannot be had, the output simply stays on.
class StdoutSilencer {
 public:
  StdoutSilencer() : saved(stdout), sink(discardingStream()) {
    if (sink != nullptr) {
      stdout = sink;
    }
  }
  ~StdoutSilencer() {
    if (sink != nullptr) {
      stdout = saved;
    }
  }
  StdoutSilencer(const StdoutSilencer&) = delete;
  StdoutSilencer& operator=(const StdoutSilencer&) = delete;

 private:
  // A reader's first words on its own thread end its link (see readThroughLink).
  static ssize_t discard(void* cookie, const char*, std::size_t size) {
    auto& listener = *static_cast<ReaderListener*>(cookie);
    if (listener.thread.load() == std::this_thread::get_id()) {
      if (ReaderPath* path = listener.path.exchange(nullptr)) {
        path->removeNow();
      }
    }
    return static_cast<ssize_t>(size);
  }
  static constexpr cookie_io_functions_t kDiscardAll{nullptr, discard, nullptr, nullptr};
  // One stream for the whole process, made on first use and never closed; unbuffered, so that
  // every write reaches `discard` at once.
  static std::FILE* discardingStream() {
    static std::FILE* const stream = [] {
      std::FILE* const made = ::fopencookie(&readerListener(), "w", kDiscardAll);
      if (made != nullptr) {
        std::setvbuf(made, nullptr, _IONBF, 0);
      }
      return made;
    }();
    return stream;
  }

  std::FILE* const saved;
  std::FILE* const sink;
};

// Runs `reader` on the name of a link to `file`'s copy, the whole name or (with `stemOnly`)
// the name without its extension, inside a silenced stretch. TetGen's readers write their first
// words ("Opening " and the name) only once they hold their file open, or know they cannot;
// the link is removed then, so that a load killed while its reader runs leaves nothing behind,
// and at the latest when the reader returns.
template <typename Reader>
auto readThroughLink(const MeshFile& file, const std::string& extension, bool stemOnly,
                     const Reader& reader) {
  ReaderPath path(file, extension);
  std::vector<char> name = characters(stemOnly ? path.stem() : path.name());
  ReaderListener& listener = readerListener();
  // Cleared before the path goes, on every way out.
  struct Listening {
    ReaderListener& listener;
    ~Listening() {
      listener.path = nullptr;
      listener.thread = std::thread::id();
    }
  } listening{listener};
  listener.thread = std::this_thread::get_id();
  listener.path = &path;
  return reader(name.data());
}

// The library-failure text, followed by the file-order hint when `withFileOrderHint` is set.
std::runtime_error tetgenFailure(bool withFileOrderHint) {
  return std::runtime_error(withFileOrderHint ? std::string(kTetgenFailureMessage) + kFileOrderHint
                                              : std::string(kTetgenFailureMessage));
}

[[noreturn]] void failInTetgen() {
  throw tetgenFailure(false);
}

// The file `name`.`key`, read once. A name too long for TetGen's readers is refused as TetGen's
// own failures are, before the file is opened.
MeshFile readMeshFile(const std::string& name, const std::string& key, bool withFileOrderHint) {
  const std::string fileName = name + "." + key;
  if (!fitsTetgenFileNameBuffer(fileName)) {
    throw tetgenFailure(withFileOrderHint);
  }
  return MeshFile(fileName);
}

// A path as it may appear in a message: a NUL, which would cut the text short, is spelled out.
std::string printable(const std::string& path) {
  std::string text;
  for (const char character : path) {
    text += character == '\0' ? std::string("\\0") : std::string(1, character);
  }
  return text;
}

template <typename T>
void deleteList(T*& list) {
  delete[] list;
  list = nullptr;
}

}  // namespace

TetgenAdapter::TetgenAdapter(std::vector<std::string> filePaths)
    : filePaths(std::move(filePaths)),
      loaders{{"node", [this](const std::string& name) { loadNodeFile(name); }},
              {"face", [this](const std::string& name) { loadFaceFile(name); }},
              {"off", [this](const std::string& name) { loadOffFile(name); }},
              {"ply", [this](const std::string& name) { loadPlyFile(name); }},
              {"stl", [this](const std::string& name) { loadStlFile(name); }},
              {"mesh", [this](const std::string& name) { loadMeshFile(name); }}} {}

PolySource TetgenAdapter::getPolyhedralSource() {
  for (const std::string& path : filePaths) {
    // A name with a NUL in it names no file: the file system would only see the part before.
    if (path.find('\0') != std::string::npos ||
        !std::filesystem::exists(std::filesystem::path(path))) {
      throw meshFileError(printable(path), "does not exist");
    }
    const std::size_t dot = path.rfind('.');
    const std::string name = dot == std::string::npos ? path : path.substr(0, dot);
    const std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
    const auto loader = loaders.find(extension);
    if (loader == loaders.end()) {
      throw std::out_of_range("invalid map<K, T> key");
    }
    loader->second(name);
  }
  return PolySource(meshVertices, meshFaces);
}

// ---- Guards ----

void TetgenAdapter::requireNoPoints(const std::string& name, const std::string& key) const {
  if (io.numberofpoints != 0) {
    throw std::runtime_error("The Polyhedron already has well defined nodes! The information of " +
                             name + "." + key + " is redundant!");
  }
}

void TetgenAdapter::requireNoFaces(const std::string& name, const std::string& key) const {
  if (io.numberoftrifaces != 0 || io.numberoffacets != 0) {
    throw std::runtime_error("The Polyhedron already has well defined faces! The information of " +
                             name + "." + key + " is redundant!");
  }
}

// ---- Loaders ----

void TetgenAdapter::readThroughTetgen(const std::function<void()>& read, bool withFileOrderHint) {
  // The logger keeps the `stdout` it is made with: made here, it is made on the real one.
  getLogger();
  const std::lock_guard<std::mutex> lock(tetgenMutex());
  try {
    const StdoutSilencer silencer;
    read();
  } catch (const MeshFileError&) {
    throw;  // the file's own failure (its link), named as such
  } catch (...) {
    // TetGen throws plain ints; everything else that fails in here is reported the same way.
    throw tetgenFailure(withFileOrderHint);
  }
}

void TetgenAdapter::loadNodeFile(const std::string& name) {
  requireNoPoints(name, "node");
  const MeshFile file = readMeshFile(name, "node", false);
  readThroughTetgen(
      [&] {
        if (!nodeFileIsSafe(file, io.useindex)) {
          failInTetgen();
        }
        releaseEmptyPointLists();
        readThroughLink(file, "node", true, [this](char* stem) { io.load_node(stem); });
        extractVertices();
      },
      false);
}

void TetgenAdapter::loadFaceFile(const std::string& name) {
  requireNoFaces(name, "face");
  const MeshFile file = readMeshFile(name, "face", true);
  readThroughTetgen(
      [&] {
        if (!faceFileIsSafe(file, io.firstnumber, io.numberofpoints)) {
          failInTetgen();
        }
        readThroughLink(file, "face", true, [this](char* stem) { io.load_face(stem); });
        extractFaces(io.firstnumber);
      },
      true);
}

void TetgenAdapter::loadOffFile(const std::string& name) {
  readSurfaceMesh(name, "off", forecastOffReader,
                  [this](char* fileName) { return io.load_off(fileName); });
}

void TetgenAdapter::loadPlyFile(const std::string& name) {
  readSurfaceMesh(name, "ply", forecastPlyReader,
                  [this](char* fileName) { return io.load_ply(fileName); });
}

void TetgenAdapter::loadMeshFile(const std::string& name) {
  readSurfaceMesh(name, "mesh", forecastMeditReader,
                  [this](char* fileName) { return io.load_medit(fileName, 0); });
}

void TetgenAdapter::loadStlFile(const std::string& name) {
  requireNoPoints(name, "stl");
  requireNoFaces(name, "stl");
  const MeshFile file = readMeshFile(name, "stl", false);
  readThroughTetgen(
      [&] {
        releaseEmptyPointLists();
        // Only text STL goes through TetGen's reader; binary STL is read from the bytes
        // themselves.
        if (isTextStl(file)) {
          if (!textStlFileIsSafe(file)) {
            failInTetgen();
          }
          // The text reader fills the record only once it has read the whole file.
          readThroughLink(file, "stl", false, [this](char* fileName) { io.load_stl(fileName); });
        } else {
          storeStlTriangles(readBinaryStl(file));
        }
        tetrahedralizeInput();
      },
      false);
}

// The reader gets the whole file name: it appends its extension only to a name that does not
// end in it, and it reads before its buffer when given a name shorter than the extension.
void TetgenAdapter::readSurfaceMesh(const std::string& name, const std::string& key,
                                    ReaderForecast (*forecast)(const MeshFile& file),
                                    const std::function<bool(char* fileName)>& reader) {
  requireNoPoints(name, key);
  requireNoFaces(name, key);
  const MeshFile file = readMeshFile(name, key, false);
  readThroughTetgen(
      [&] {
        const ReaderForecast expected = forecast(file);
        if (!expected.safe) {
          failInTetgen();
        }
        releaseEmptyPointLists();
        if (readThroughLink(file, key, false, reader) != expected.result) {
          // The file was not read as foreseen, so some facets may never have been set: the
          // record's destructor must not free them (what they hold is left to leak).
          io.numberoffacets = 0;
          failInTetgen();
        }
        tetrahedralizeInput();
      },
      false);
}

void TetgenAdapter::releaseEmptyPointLists() {
  if (io.numberofpoints == 0) {
    deleteList(io.pointlist);
    deleteList(io.pointattributelist);
    deleteList(io.pointmarkerlist);
    deleteList(io.pointparamlist);
  }
}

// Stores the corners as TetGen's text STL reader does: three points of its own per triangle,
// and one facet per triangle numbered from 1.
void TetgenAdapter::storeStlTriangles(const std::vector<Point>& corners) {
  const int pointCount = static_cast<int>(corners.size());
  const int facetCount = pointCount / 3;
  if (pointCount == 0) {
    return;
  }
  io.pointlist = new double[3 * corners.size()];
  for (std::size_t i = 0; i < corners.size(); ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      io.pointlist[3 * i + axis] = corners[i][axis];
    }
  }
  io.numberofpoints = pointCount;
  // Every facet is emptied before the count is set, so that a failed allocation below leaves
  // a record that its destructor can free.
  io.facetlist = new tetgenio::facet[facetCount];
  for (int i = 0; i < facetCount; ++i) {
    tetgenio::init(&io.facetlist[i]);
  }
  io.numberoffacets = facetCount;
  io.firstnumber = 1;
  for (int i = 0; i < facetCount; ++i) {
    tetgenio::facet& facet = io.facetlist[i];
    facet.polygonlist = new tetgenio::polygon[1];
    tetgenio::init(&facet.polygonlist[0]);
    facet.numberofpolygons = 1;
    tetgenio::polygon& polygon = facet.polygonlist[0];
    polygon.vertexlist = new int[3]{1 + 3 * i, 2 + 3 * i, 3 + 3 * i};
    polygon.numberofvertices = 3;
  }
}

// ---- Copy-out and conversion ----

void TetgenAdapter::extractVertices() {
  if (io.numberofpoints < 0) {
    failInTetgen();
  }
  meshVertices.clear();
  meshVertices.reserve(static_cast<std::size_t>(io.numberofpoints));
  for (int i = 0; i < io.numberofpoints; ++i) {
    const double* point = io.pointlist + 3 * i;
    meshVertices.push_back(Point{point[0], point[1], point[2]});
  }
}

void TetgenAdapter::extractFaces(int firstNumber) {
  if (io.numberoftrifaces < 0) {
    failInTetgen();
  }
  meshFaces.clear();
  meshFaces.reserve(static_cast<std::size_t>(io.numberoftrifaces));
  for (int i = 0; i < io.numberoftrifaces; ++i) {
    Face face(3);
    for (int corner = 0; corner < 3; ++corner) {
      const long long index = static_cast<long long>(io.trifacelist[3 * i + corner]) - firstNumber;
      if (index < 0 || index >= io.numberofpoints) {
        failInTetgen();
      }
      face[corner] = static_cast<std::size_t>(index);
    }
    meshFaces.push_back(std::move(face));
  }
}

void TetgenAdapter::tetrahedralizeInput() {
  if (!pointSetIsTetrahedralizable(io.pointlist, io.numberofpoints)) {
    failInTetgen();
  }
  tetgenbehavior behavior;
  behavior.zeroindex = 1;
  // A separate output record: TetGen would otherwise overwrite (and leak) the input's lists.
  tetgenio output;
  tetrahedralize(&behavior, &io, &output, nullptr, nullptr);
  // The record then holds the conversion's points and hull triangles, as the guards of a
  // further loader expect; the reader's own lists leave with `output`.
  std::swap(io.pointlist, output.pointlist);
  std::swap(io.pointattributelist, output.pointattributelist);
  std::swap(io.pointmarkerlist, output.pointmarkerlist);
  std::swap(io.numberofpoints, output.numberofpoints);
  std::swap(io.numberofpointattributes, output.numberofpointattributes);
  std::swap(io.trifacelist, output.trifacelist);
  std::swap(io.trifacemarkerlist, output.trifacemarkerlist);
  std::swap(io.numberoftrifaces, output.numberoftrifaces);
  io.firstnumber = output.firstnumber;
  extractVertices();
  extractFaces(0);
}

}  // namespace kdtree
