#include <string>
#include <utility>

#include "core/kd_tree.h"
#include "core/log.h"
#include "input/tetgen_adapter.h"

namespace kdtree {
namespace {

// The mesh of a node file and a face file, read in that order. As a temporary of the
// delegating constructor's initializer it lives, with the adapter and its TetGen record,
// until the constructor from vertices and faces has returned.
struct MeshFiles {
  MeshFiles(const std::string& nodeFilePath, const std::string& faceFilePath)
      : adapter({nodeFilePath, faceFilePath}), polySource(adapter.getPolyhedralSource()) {}

  TetgenAdapter adapter;
  PolySource polySource;
};

}  // namespace

KDTree::KDTree(const std::string& nodeFilePath, const std::string& faceFilePath,
               PlaneSelectionAlgorithm::Algorithm algorithm)
    : KDTree(std::move(MeshFiles(nodeFilePath, faceFilePath).polySource), algorithm) {
  logInfo("KDTree: Data fetched from node and face file paths");
}

}  // namespace kdtree
