#include "core/split_param.h"

#include <algorithm>

namespace kdtree {

PlaneEvent::PlaneEvent(PlaneEventType type, const Plane& plane, std::uint64_t objectId)
    : type(type),
      plane(normalizeZero(plane.axisCoordinate), plane.orientation),
      objectId(static_cast<std::uint32_t>(objectId)) {}

void insertUniqueObjectId(ObjectIdList& ids, std::unordered_set<std::size_t>& seen,
                          std::size_t objectId) {
  if (seen.insert(objectId).second) {
    ids.push_back(objectId);
  }
}

std::pair<std::size_t, std::size_t> objectIdRange(const PlaneEventList& events) {
  if (events.empty()) {
    return {0, 0};
  }
  std::uint32_t smallest = events.front().objectId;
  std::uint32_t largest = smallest;
  for (const PlaneEvent& event : events) {
    smallest = std::min(smallest, event.objectId);
    largest = std::max(largest, event.objectId);
  }
  return {smallest, largest};
}

// Where the ids span few enough that a bit per possible id costs no more words than there are
// events, a bitmap over the span counts them; otherwise a hash set does.
std::size_t countDistinctObjectIds(const PlaneEventList& events) {
  const auto [smallestId, largestId] = objectIdRange(events);
  constexpr std::size_t kBitsPerWord = 64;
  const std::size_t words = (largestId - smallestId) / kBitsPerWord + 1;
  std::size_t count = 0;
  if (words <= events.size()) {
    std::vector<std::uint64_t> seen(words, 0);
    for (const PlaneEvent& event : events) {
      const std::size_t bitIndex = event.objectId - smallestId;
      std::uint64_t& word = seen[bitIndex / kBitsPerWord];
      const std::uint64_t bit = std::uint64_t{1} << (bitIndex % kBitsPerWord);
      count += (word & bit) == 0 ? 1 : 0;
      word |= bit;
    }
    return count;
  }
  std::unordered_set<std::size_t> seen;
  for (const PlaneEvent& event : events) {
    if (seen.insert(event.objectId).second) {
      ++count;
    }
  }
  return count;
}

std::size_t countGeometryObjects(const GeometrySubset& subset) {
  if (const auto* ids = std::get_if<ObjectIdList>(&subset)) {
    return ids->size();
  }
  return countDistinctObjectIds(std::get<PlaneEventList>(subset));
}

ObjectIdList getGeometryIndices(const GeometrySubset& subset) {
  if (const auto* ids = std::get_if<ObjectIdList>(&subset)) {
    return *ids;
  }
  const PlaneEventList& events = std::get<PlaneEventList>(subset);
  ObjectIdList result;
  result.reserve(events.size());
  std::unordered_set<std::size_t> seen;
  for (const PlaneEvent& event : events) {
    insertUniqueObjectId(result, seen, event.objectId);
  }
  result.shrink_to_fit();
  return result;
}

}  // namespace kdtree
