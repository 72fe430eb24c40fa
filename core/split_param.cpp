#include "core/split_param.h"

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

std::size_t countGeometryObjects(const GeometrySubset& subset) {
  if (const auto* ids = std::get_if<ObjectIdList>(&subset)) {
    return ids->size();
  }
  const PlaneEventList& events = std::get<PlaneEventList>(subset);
  std::unordered_set<std::size_t> seen;
  std::size_t count = 0;
  for (const PlaneEvent& event : events) {
    if (seen.insert(event.objectId).second) {
      ++count;
    }
  }
  return count;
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
