#include "core/split_param.h"

#include "core/index_window.h"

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

namespace {

constexpr std::size_t kBitsPerWord = 64;

// A bitmap over a window of ids. The window starts at one id's word and widens to take in
// each new id, so that one pass over the events both finds the ids' span and counts them.
class IdBitmap {
 public:
  explicit IdBitmap(std::uint32_t firstId) : firstWord(firstId / kBitsPerWord), words(1, 0) {}

  // Widens the window to hold `id` unless that takes more than `maxWords` words; false then.
  bool cover(std::uint32_t id, std::size_t maxWords) {
    const std::size_t word = id / kBitsPerWord;
    if (word >= firstWord && word - firstWord < words.size()) {
      return true;
    }
    if (windowLengthWith(firstWord, words.size(), word) > maxWords) {
      return false;
    }
    widenWindow(words, firstWord, word, maxWords, std::uint64_t{0});
    return true;
  }

  // Sets the bit of a covered id; true when it was not set.
  bool insert(std::uint32_t id) {
    const std::size_t bitIndex = id - firstWord * kBitsPerWord;
    std::uint64_t& word = words[bitIndex / kBitsPerWord];
    const std::uint64_t bit = std::uint64_t{1} << (bitIndex % kBitsPerWord);
    const bool isNew = (word & bit) == 0;
    word |= bit;
    return isNew;
  }

  template <typename Visit>
  void forEachId(Visit&& visit) const {
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::size_t b = 0; b < kBitsPerWord; ++b) {
        if ((words[w] >> b) & 1) {
          visit((firstWord + w) * kBitsPerWord + b);
        }
      }
    }
  }

 private:
  std::size_t firstWord;
  std::vector<std::uint64_t> words;
};

// Calls `onFirst` with each distinct id of `events` once, in the order of its first event.
// While the ids span few enough that a bit per possible id costs no more words than there are
// events, a bitmap over the span tells new ids; from the first id beyond that a hash set does.
template <typename OnFirst>
void forEachDistinctObjectId(const PlaneEventList& events, OnFirst&& onFirst) {
  if (events.empty()) {
    return;
  }
  IdBitmap bitmap(events.front().objectId);
  std::size_t i = 0;
  for (; i < events.size() && bitmap.cover(events[i].objectId, events.size()); ++i) {
    if (bitmap.insert(events[i].objectId)) {
      onFirst(events[i].objectId);
    }
  }
  if (i == events.size()) {
    return;
  }
  std::unordered_set<std::size_t> seen;
  bitmap.forEachId([&seen](std::size_t id) { seen.insert(id); });
  for (; i < events.size(); ++i) {
    if (seen.insert(events[i].objectId).second) {
      onFirst(events[i].objectId);
    }
  }
}

}  // namespace

std::size_t countDistinctObjectIds(const PlaneEventList& events) {
  std::size_t count = 0;
  forEachDistinctObjectId(events, [&count](std::size_t) { ++count; });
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
  forEachDistinctObjectId(events, [&result](std::size_t id) { result.push_back(id); });
  result.shrink_to_fit();
  return result;
}

}  // namespace kdtree
