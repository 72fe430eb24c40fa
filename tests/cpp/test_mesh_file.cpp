// A mesh file's one private copy: the bytes as the file holds them, sealed, sparse where the file
// is, and a file that claims far more than it holds refused at the cost of what it holds.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/mesh_file.h"
#include "mesh_file_fixtures.h"

namespace kdtree {
namespace {

using test::runInChild;
using test::TempDirectory;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A sparse file of `size` bytes that holds `header` and nothing else: the rest is one hole.
std::string writeSparseFile(const TempDirectory& directory, const std::string& name,
                            const std::string& header, std::uint64_t size) {
  const std::string path = directory.write(name, header);
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

// A figure of /proc/self/status in bytes, as "VmHWM" (the peak resident size) or "VmRSS".
std::uint64_t processFigure(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

struct stat statusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

TEST(MeshFileTest, HoldsTheFilesBytesAndOnlyThem) {
  const TempDirectory directory;
  std::string contents = test::tetrahedronNodeFile(0);
  contents += std::string(3, '\0') + "after the zeros\n";
  for (const std::string& bytes : {contents, std::string()}) {
    const MeshFile file(directory.write("m.node", bytes));
    EXPECT_EQ(file.bytes(), bytes);
    // The readers' name opens the same bytes.
    std::FILE* const copy = std::fopen(file.copyPath().c_str(), "rb");
    ASSERT_NE(copy, nullptr);
    std::string read(bytes.size() + 1, 'x');
    read.resize(std::fread(read.data(), 1, read.size(), copy));
    std::fclose(copy);
    EXPECT_EQ(read, bytes);
  }
}

// A file of /proc reports the size 0 and cannot be sent from by the kernel; it is still read
// to its end.
TEST(MeshFileTest, AFileThatReportsNoSizeIsReadToItsEnd) {
  std::ifstream direct("/proc/self/cmdline", std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(direct)),
                             std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(statusOf("/proc/self/cmdline").st_size, 0);
  EXPECT_EQ(MeshFile("/proc/self/cmdline").bytes(), expected);
}

TEST(MeshFileTest, TheCopyCannotBeChanged) {
  const TempDirectory directory;
  const MeshFile file(directory.write("m.node", test::tetrahedronNodeFile(0)));
  if (file.copyPath().rfind("/proc/self/fd/", 0) != 0) {
    GTEST_SKIP() << "no anonymous in-memory files here: the copy is " << file.copyPath();
  }
  const int writable = ::open(file.copyPath().c_str(), O_WRONLY);
  ASSERT_GE(writable, 0);
  EXPECT_LT(::write(writable, "x", 1), 0);
  EXPECT_NE(::ftruncate(writable, 0), 0);
  EXPECT_NE(::ftruncate(writable, 1 << 20), 0);
  ::close(writable);
  EXPECT_EQ(file.bytes(), test::tetrahedronNodeFile(0));
}

TEST(MeshFileTest, HolesOfASparseFileStayHolesInTheCopy) {
  const TempDirectory directory;
  const std::string path = writeSparseFile(directory, "sparse.node", "1000000000 3 0 0\n", kGiB);
  const MeshFile file(path);
  EXPECT_EQ(file.bytes().size(), kGiB);
  EXPECT_EQ(file.bytes().substr(0, 8), "10000000");
  EXPECT_EQ(file.bytes()[kGiB - 1], '\0');
  // The copy's size is the file's, and the memory it takes a few pages.
  const struct stat copy = statusOf(file.copyPath());
  EXPECT_EQ(static_cast<std::uint64_t>(copy.st_size), kGiB);
  EXPECT_LT(static_cast<std::uint64_t>(copy.st_blocks) * 512, kMiB);
}

// Makes memfd_create fail with ENOSYS in this process from now on, as in a sandbox or on a
// kernel without it.
bool refuseAnonymousMemoryFiles() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(MeshFileTest, WithoutAnonymousMemoryFilesTheCopyIsAPrivateFileRemovedAfterUse) {
  const TempDirectory directory;
  const std::vector<std::string> paths{directory.write("m.node", test::tetrahedronNodeFile(0)),
                                       directory.write("m.face", test::tetrahedronFaceFile(0))};
  const std::string outcome = runInChild([&]() -> std::string {
    if (!refuseAnonymousMemoryFiles()) {
      return "no seccomp filter";
    }
    std::string copy;
    {
      const MeshFile file(paths[0]);
      copy = file.copyPath();
      if (copy.rfind("/proc/", 0) == 0 || !std::filesystem::is_regular_file(copy)) {
        return "the copy is " + copy;
      }
      if (file.bytes() != test::tetrahedronNodeFile(0)) {
        return "other bytes";
      }
    }
    if (std::filesystem::exists(std::filesystem::path(copy).parent_path())) {
      return copy + " is left behind";
    }
    return test::outcomeOf(paths);
  });
  EXPECT_EQ(outcome, "4 vertices, 4 faces");
}

// A 1 GiB node file whose header claims 1e9 points, all but its header a hole: the load is
// refused by the node file's check, reading no more than the header, and the process never
// grows by anything near the file's size.
TEST(MeshFileTest, ASparseNodeFileClaimingABillionPointsIsRefusedCheaply) {
  const TempDirectory directory;
  const std::string path = writeSparseFile(directory, "sparse.node", "1000000000 3 0 0\n", kGiB);
  const std::string outcome = runInChild([&] {
    // The peak is measured from here: the resident size the child was forked with counts once.
    const std::uint64_t before = processFigure("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::string read = test::outcomeOf({path});
    const std::uint64_t growth = processFigure("VmHWM") - before;
    return growth < 64 * kMiB ? read : read + "; grew by " + std::to_string(growth / kMiB) + " MiB";
  });
  EXPECT_EQ(outcome, test::kFailure);
}

}  // namespace
}  // namespace kdtree
