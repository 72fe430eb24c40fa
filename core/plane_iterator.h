// A breadth-first walk over the split nodes of a tree, yielding each node's plane with the box
// it cuts. Advancing builds the children of the node it leaves, so a walk to the end builds the
// whole tree; the tree must outlive every iterator made from it.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include "core/geometry.h"
#include "core/split_node.h"

namespace kdtree {

class PlaneIterator {
 public:
  // Standing on `node`; without a node, an end iterator.
  explicit PlaneIterator(std::shared_ptr<SplitNode> node = nullptr);

  // Two end iterators are equal; otherwise both must stand on the same node.
  bool operator==(const PlaneIterator& other) const;
  bool operator!=(const PlaneIterator& other) const { return !(*this == other); }

  // The current node's plane and box; not on an end iterator.
  std::pair<Plane, Box> operator*() const;

  // Builds both children of the current node, then queues the split ones. A failed build
  // leaves the iterator where it was, so the advance can be tried again.
  PlaneIterator& operator++();

 private:
  std::deque<std::shared_ptr<SplitNode>> queue;
};

}  // namespace kdtree
