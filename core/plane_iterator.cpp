#include "core/plane_iterator.h"

#include <array>

namespace kdtree {

PlaneIterator::PlaneIterator(std::shared_ptr<SplitNode> node) {
  if (node) {
    queue.push_back(std::move(node));
  }
}

bool PlaneIterator::operator==(const PlaneIterator& other) const {
  if (queue.empty()) {
    return other.queue.empty();
  }
  if (other.queue.empty()) {
    return false;
  }
  return queue.front() == other.queue.front();
}

std::pair<Plane, Box> PlaneIterator::operator*() const {
  const SplitNode& node = *queue.front();
  return {node.plane, node.box};
}

PlaneIterator& PlaneIterator::operator++() {
  if (queue.empty()) {
    return *this;
  }
  const std::shared_ptr<SplitNode> node = queue.front();
  // Both children are built before either is queued, so a build that throws leaves the queue
  // untouched and a retried advance yields every subtree once.
  const std::array<std::shared_ptr<TreeNode>, 2> children{node->getChildNode(0),
                                                          node->getChildNode(1)};
  queue.pop_front();
  for (const std::shared_ptr<TreeNode>& child : children) {
    if (child->kind == NodeKind::SPLIT) {
      queue.push_back(std::static_pointer_cast<SplitNode>(child));
    }
  }
  return *this;
}

}  // namespace kdtree
