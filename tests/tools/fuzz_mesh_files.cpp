// Fuzzes the mesh file input: many mutations of valid node, face, OFF, PLY, STL and Medit
// files, each read through TetgenAdapter in a child process of its own, so that a crash or a
// hang is counted instead of ending the run. Every case also checks the forecast of the file
// against TetGen's own reader, run raw on a scratch record: a file the checks let through
// must be read as they foresaw.
//
// Usage: fuzz_mesh_files [cases per seed file, default 2000] [random seed, default 1]
//                        [cases run at once, default 1]
// Exits with status 1 when any case crashed, hung or was misforecast; the inputs of those
// cases are kept in a directory named in the report, and the report shows the first lines
// each of them wrote to standard error (a sanitizer's report, say).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "input/binary_stl.h"
#include "input/mesh_file.h"
#include "input/mesh_file_checks.h"
#include "input/tetgen_adapter.h"

#ifdef __SANITIZE_ADDRESS__
// A sanitizer error ends a case with abort, so that it is counted as a crash; by default the
// sanitizers exit with status 1, which a case reports as a refusal. The options given in the
// environment still come on top of these.
extern "C" const char* __asan_default_options() {
  return "abort_on_error=1";
}
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}
#endif

namespace {

using kdtree::ReaderForecast;

// A child that runs longer than this is taken as hung.
constexpr unsigned kCaseTimeoutSeconds = 20;
// The report shows this many lines of what a failing case wrote to standard error: enough for
// the head of a sanitizer's report.
constexpr int kStandardErrorLinesShown = 12;

// What a child reports through its exit status.
// kOverRefused: refused by a check although TetGen's reader reads the file whole (a check
// stricter than it needs to be, or one that refuses what TetGen reads at a cost, such as a
// header that reserves far more memory than the file holds, or wrongly, such as a number
// with text in or around it).
enum Outcome : int { kRead = 0, kRefused = 1, kMisforecast = 2, kOverRefused = 3 };

struct SeedFile {
  std::string kind;       // the extension that picks the loader
  std::string contents;   // the valid file that is mutated
  std::string companion;  // for node and face files: the other file of the pair, kept valid
};

std::string binaryStl(bool byteSwapped) {
  const float corners[8][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1},    {1, 0, 0, 0, 0, 1, 0, -1, 0},
                               {1, 0, 0, 0, -1, 0, 0, 0, -1},  {1, 0, 0, 0, 0, -1, 0, 1, 0},
                               {-1, 0, 0, 0, 0, 1, 0, 1, 0},   {-1, 0, 0, 0, -1, 0, 0, 0, 1},
                               {-1, 0, 0, 0, 0, -1, 0, -1, 0}, {-1, 0, 0, 0, 1, 0, 0, 0, -1}};
  std::string file(80, 'h');
  const auto put32 = [&](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      file += static_cast<char>((value >> (byteSwapped ? 8 * (3 - i) : 8 * i)) & 0xff);
    }
  };
  put32(8);
  for (const auto& triangle : corners) {
    for (int i = 0; i < 3; ++i) {
      put32(0);
    }
    for (float coordinate : triangle) {
      std::uint32_t bits = 0;
      static_assert(sizeof bits == sizeof coordinate);
      std::memcpy(&bits, &coordinate, sizeof bits);
      put32(bits);
    }
    file += std::string(2, '\0');
  }
  return file;
}

std::vector<SeedFile> seedFiles() {
  const std::string node =
      "# corners\n5 3 1 1\n0 0 0 0 7 1\n1 2 0 0 7 1\n2 0 2 0 7 1\n"
      "3 0 0 2 7 1\n4 0.5 0.5 0.5 7 0\n";
  const std::string face = "4 1\n0 0 2 1 1\n1 0 1 3 1\n2 0 3 2 1\n3 1 2 3 1\n";
  const std::string off =
      "OFF\n8 6 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n"
      "4 0 3 2 1\n4 4 5 6 7\n4 0 1 5 4\n4 1 2 6 5\n4 2 3 7 6\n4 3 0 4 7\n";
  const std::string ply =
      "ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\nproperty float y\n"
      "property float z\nelement face 2\nproperty list uchar int vertex_indices\nend_header\n"
      "0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 1 1\n3 0 1 2\n3 1 2 3\n";
  const std::string medit =
      "MeshVersionFormatted 1\nDimension 3\nVertices\n5\n0 0 0 0\n1 0 0 0\n0 1 0 0\n0 0 1 0\n"
      "1 1 1 0\nTriangles\n2\n1 2 3 0\n2 3 4 0\nQuadrilaterals 1\n1 2 3 4 0\nEnd\n";
  const std::string textStl =
      "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
      "endloop\nendfacet\nfacet normal 0 0 1\nouter loop\nvertex 0 0 1\nvertex 1 1 1\n"
      "vertex 1 0 1\nendloop\nendfacet\nendsolid s\n";
  return {{"node", node, face},
          {"face", face, node},
          {"off", off, ""},
          {"ply", ply, ""},
          {"mesh", medit, ""},
          {"stl", textStl, ""},
          {"stl", binaryStl(false), ""},
          {"stl", binaryStl(true), ""}};
}

// ---- Mutations ----

const char* const kHostileTokens[] = {"0",
                                      "-1",
                                      "1",
                                      "2147483647",
                                      "2147483648",
                                      "-2147483648",
                                      "99999999999",
                                      "715827883",
                                      "1431655766",
                                      "1e308",
                                      "-1e308",
                                      "1e-308",
                                      "nan",
                                      "inf",
                                      "0x7fffffff",
                                      "#",
                                      "rbox",
                                      "OFF",
                                      "solid",
                                      "end_header",
                                      "Vertices",
                                      "Triangles",
                                      "Tetrahedra",
                                      "format binary 1.0",
                                      "element vertex 3",
                                      "Dimension",
                                      "1e200",
                                      "1e-200",
                                      "3 0 0 0",
                                      ""};

// Texts that TetGen's readers skip over or stop at when they look for a number.
const char* const kNonNumericTexts[] = {"x",  "abc",         "O",   "e",   "E+", ".",  "..",
                                        "-",  "+-",          ";",   "(",   ")",  "_",  "/",
                                        "\"", "np.float64(", "nan", "inf", "0x", "\t#"};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : random(seed) {}

  std::string mutate(std::string text) {
    const int steps = 1 + static_cast<int>(below(4));
    for (int step = 0; step < steps; ++step) {
      text = mutateOnce(std::move(text));
    }
    return text;
  }

 private:
  std::size_t below(std::size_t bound) {
    return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  }

  std::string mutateOnce(std::string text) {
    const std::size_t at = below(text.size() + 1);
    switch (below(11)) {
      case 0:  // cut the file short
        return text.substr(0, at);
      case 1:  // flip a byte
        if (!text.empty()) {
          text[below(text.size())] = static_cast<char>(below(256));
        }
        return text;
      case 2:  // drop a stretch
        return text.erase(at, below(16));
      case 3:  // repeat a stretch
        return text.insert(at, text.substr(at, below(64)));
      case 4: {  // put a hostile token over a number
        const std::size_t number = text.find_first_of("0123456789", at);
        if (number == std::string::npos) {
          return text;
        }
        const std::size_t end = text.find_first_not_of("0123456789.-+e", number);
        return text.replace(number, (end == std::string::npos ? text.size() : end) - number,
                            kHostileTokens[below(std::size(kHostileTokens))]);
      }
      case 5:  // a line as long as TetGen's line buffer, give or take one
        return text.insert(at, std::string(2045 + below(4), ' ') + "9\n");
      case 6:  // a NUL or a carriage return
        return text.insert(at, 1, below(2) == 0 ? '\0' : '\r');
      case 7: {  // drop a whole line
        const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
        const std::size_t end = text.find('\n', at);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        return end == std::string::npos ? text.substr(0, from) : text.erase(from, end - from + 1);
      }
      case 8:  // a hostile token anywhere
        return text.insert(at, std::string(" ") + kHostileTokens[below(std::size(kHostileTokens))] +
                                   (below(2) == 0 ? "\n" : " "));
      case 9: {  // text that cannot be part of a number, in or around a number token
        const std::size_t number = text.find_first_of("0123456789", at);
        if (number == std::string::npos) {
          return text;
        }
        const std::size_t end = text.find_first_not_of("0123456789.-+eE", number);
        const std::size_t length = (end == std::string::npos ? text.size() : end) - number;
        switch (below(4)) {
          case 0:  // before it
            return text.insert(number, kNonNumericTexts[below(std::size(kNonNumericTexts))]);
          case 1:  // after it
            return text.insert(number + length,
                               kNonNumericTexts[below(std::size(kNonNumericTexts))]);
          case 2:  // inside it
            return text.insert(number + below(length + 1),
                               kNonNumericTexts[below(std::size(kNonNumericTexts))]);
          default:  // wrapped, as a printed numpy scalar
            return text.insert(number + length, ")").insert(number, "np.float64(");
        }
      }
      default:  // a run of random bytes
      {
        std::string noise(below(32), '\0');
        for (char& byte : noise) {
          byte = static_cast<char>(below(256));
        }
        return text.insert(at, noise);
      }
    }
  }

  std::mt19937_64 random;
};

// ---- One case, in the child ----

std::string write(const std::filesystem::path& directory, const std::string& name,
                  const std::string& contents) {
  const std::filesystem::path file = directory / name;
  std::ofstream(file, std::ios::binary) << contents;
  return file.string();
}

std::vector<char> characters(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

// The checks' verdict on a file, and TetGen's own reader run raw on a scratch record.
struct Verdict {
  bool checked = false;  // the kind has checks (binary STL has none: the adapter reads it)
  bool pass = false;
  bool result = false;  // the reader's foreseen result when the checks pass
};

Verdict checksOf(const std::string& kind, const std::string& path, const std::string& nodePath) {
  const kdtree::MeshFile file(path);
  if (kind == "node") {
    return {true, kdtree::nodeFileIsSafe(file, 1), true};
  }
  if (kind == "face") {
    tetgenio nodes;
    std::vector<char> nodeName = characters(nodePath.substr(0, nodePath.rfind('.')));
    nodes.load_node(nodeName.data());
    return {true, kdtree::faceFileIsSafe(file, nodes.firstnumber, nodes.numberofpoints), true};
  }
  if (kind == "stl") {
    if (!kdtree::isTextStl(file)) {
      return {};  // read by the adapter's own binary reader, which has no checks
    }
    return {true, kdtree::textStlFileIsSafe(file), true};
  }
  ReaderForecast forecast;
  if (kind == "off") {
    forecast = kdtree::forecastOffReader(file);
  } else if (kind == "ply") {
    forecast = kdtree::forecastPlyReader(file);
  } else if (kind == "mesh") {
    forecast = kdtree::forecastMeditReader(file);
  } else {
    return {};
  }
  return {true, forecast.safe, forecast.result};
}

// Runs the raw reader; false when it threw. Facets it may have left unset are let leak.
bool runRawReader(const std::string& kind, const std::string& path, const std::string& nodePath,
                  bool* result) {
  tetgenio scratch;
  std::vector<char> stem = characters(path.substr(0, path.rfind('.')));
  std::vector<char> name = characters(path);
  try {
    if (kind == "node") {
      *result = scratch.load_node(stem.data()) && scratch.numberofpoints > 0;
    } else if (kind == "face") {
      std::vector<char> nodeName = characters(nodePath.substr(0, nodePath.rfind('.')));
      scratch.load_node(nodeName.data());
      *result = scratch.load_face(stem.data());
    } else if (kind == "off") {
      *result = scratch.load_off(name.data());
    } else if (kind == "ply") {
      *result = scratch.load_ply(name.data());
    } else if (kind == "stl") {
      *result = scratch.load_stl(name.data());
    } else {
      *result = scratch.load_medit(name.data(), 0);
    }
  } catch (...) {
    scratch.numberoffacets = 0;
    return false;
  }
  if (!*result) {
    scratch.numberoffacets = 0;
  }
  return true;
}

// Whether the raw reader, in a process of its own (it may crash), reads a file the checks
// refused whole and without complaint.
bool refusedFileReadsWhole(const std::string& kind, const std::string& path,
                           const std::string& nodePath) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(kCaseTimeoutSeconds / 4);  // a refused header may keep the raw reader busy for long
    // Its crashes are expected; what it writes to standard error must not pass for the case's.
    const int sink = ::open("/dev/null", O_WRONLY);
    if (sink >= 0) {
      ::dup2(sink, STDERR_FILENO);
      ::close(sink);
    }
    bool result = false;
    ::_exit(runRawReader(kind, path, nodePath, &result) && result ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int runCase(const SeedFile& seed, const std::string& mutated, const std::filesystem::path& dir) {
  std::vector<std::string> paths;
  std::string path;
  std::string nodePath;
  if (seed.kind == "node") {
    path = write(dir, "m.node", mutated);
    nodePath = path;
    paths = {path, write(dir, "m.face", seed.companion)};
  } else if (seed.kind == "face") {
    nodePath = write(dir, "m.node", seed.companion);
    path = write(dir, "m.face", mutated);
    paths = {nodePath, path};
  } else {
    path = write(dir, "m." + seed.kind, mutated);
    paths = {path};
  }
  bool overRefused = false;
  {
    // TetGen's raw readers print (to standard output only); the adapter silences its own calls.
    std::fflush(nullptr);
    const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    const Verdict verdict = checksOf(seed.kind, path, nodePath);
    if (verdict.checked && verdict.pass) {
      bool result = false;
      // The node, face and text STL readers' own results are not foreseen, only that they
      // never throw.
      const bool resultForeseen = seed.kind != "node" && seed.kind != "face" && seed.kind != "stl";
      if (!runRawReader(seed.kind, path, nodePath, &result) ||
          (resultForeseen && result != verdict.result)) {
        return kMisforecast;
      }
    }
    overRefused =
        verdict.checked && !verdict.pass && refusedFileReadsWhole(seed.kind, path, nodePath);
  }
  try {
    kdtree::TetgenAdapter adapter(paths);
    adapter.getPolyhedralSource();
    return kRead;
  } catch (const std::exception&) {
    return overRefused ? kOverRefused : kRefused;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long casesPerSeed = argc > 1 ? std::atol(argv[1]) : 2000;
  const std::uint64_t randomSeed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const std::size_t parallelCases =
      argc > 3 ? std::max<std::size_t>(1, std::strtoull(argv[3], nullptr, 10)) : 1;
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("quorvex-fuzz-" + std::to_string(::getpid()));
  const std::filesystem::path kept = root / "kept";
  std::filesystem::create_directories(kept);
  std::filesystem::create_directories(root / "over-refused");

  const std::vector<SeedFile> seeds = seedFiles();
  Mutator mutator(randomSeed);
  std::map<std::string, long> totals;
  long cases = 0;
  long failures = 0;
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    const SeedFile& seed = seeds[s];
    std::map<std::string, long> counts;
    // The directory of each case still running, by the pid of its child.
    std::map<pid_t, std::filesystem::path> running;
    const auto finishOne = [&] {
      int status = 0;
      const pid_t child = ::waitpid(-1, &status, 0);
      const auto found = running.find(child);
      if (found == running.end()) {
        return;
      }
      const std::filesystem::path dir = found->second;
      running.erase(found);
      std::string outcome;
      if (WIFSIGNALED(status)) {
        outcome = WTERMSIG(status) == SIGALRM ? "hung" : "crashed";
      } else if (WEXITSTATUS(status) == kRead) {
        outcome = "read";
      } else if (WEXITSTATUS(status) == kRefused) {
        outcome = "refused";
      } else if (WEXITSTATUS(status) == kOverRefused) {
        outcome = "refused though TetGen reads it";
      } else {
        outcome = "misforecast";
      }
      ++counts[outcome];
      ++totals[outcome];
      ++cases;
      if (outcome == "crashed" || outcome == "hung" || outcome == "misforecast") {
        ++failures;
        std::printf("%s %s\n", dir.filename().c_str(), outcome.c_str());
        std::ifstream written(dir / "stderr.txt");
        std::string line;
        for (int i = 0; i < kStandardErrorLinesShown && std::getline(written, line); ++i) {
          std::printf("  | %s\n", line.c_str());
        }
        std::filesystem::copy(dir, kept / dir.filename(), std::filesystem::copy_options::recursive);
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == kOverRefused) {
        std::filesystem::copy(dir, root / "over-refused" / dir.filename(),
                              std::filesystem::copy_options::recursive);
      }
      std::filesystem::remove_all(dir);
    };
    for (long c = 0; c < casesPerSeed; ++c) {
      // Mutations are drawn here, in case order, so a run's cases do not depend on timing.
      const std::string mutated = c == 0 ? seed.contents : mutator.mutate(seed.contents);
      const std::filesystem::path dir =
          root / ("case-" + std::to_string(s) + "-" + std::to_string(c));
      std::filesystem::create_directories(dir);
      const std::string standardError = (dir / "stderr.txt").string();
      while (running.size() >= parallelCases) {
        finishOne();
      }
      std::fflush(nullptr);
      const pid_t child = ::fork();
      if (child == 0) {
        ::alarm(kCaseTimeoutSeconds);
        const int file = ::open(standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file >= 0) {
          ::dup2(file, STDERR_FILENO);
          ::close(file);
        }
        ::_exit(runCase(seed, mutated, dir));
      }
      running[child] = dir;
    }
    while (!running.empty()) {
      finishOne();
    }
    std::printf("%-5s seed %zu:", seed.kind.c_str(), s);
    for (const auto& [outcome, count] : counts) {
      std::printf(" %s %ld", outcome.c_str(), count);
    }
    std::printf("\n");
  }
  std::printf("cases %ld:", cases);
  for (const auto& [outcome, count] : totals) {
    std::printf(" %s %ld", outcome.c_str(), count);
  }
  std::printf("\n");
  if (failures > 0) {
    std::printf("inputs of the %ld failing cases kept in %s\n", failures, kept.c_str());
    return 1;
  }
  if (totals.count("refused though TetGen reads it") != 0) {
    std::printf("inputs refused though TetGen reads them kept in %s\n",
                (root / "over-refused").c_str());
    return 0;
  }
  std::filesystem::remove_all(root);
  return 0;
}
