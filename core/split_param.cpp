#include "core/split_param.h"

#include <memory>

#include "core/index_window.h"

namespace kdtree {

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

  // Sets the bits of the ids of `events` in turn, calling `onFirst` with each id not set
  // before, while the window can take them in with at most `maxWords` words; returns the
  // position of the first event it could not take in (the end when there is none). The window
  // is read into locals that only a widening changes, since this runs once per event.
  template <typename OnFirst>
  std::size_t insert(const PlaneEventList& events, std::size_t maxWords, OnFirst& onFirst) {
    const PlaneEvent* const end = events.data() + events.size();
    std::uint64_t* bits = words.data();
    std::size_t firstBit = firstWord * kBitsPerWord;
    std::size_t bitCount = words.size() * kBitsPerWord;
    const PlaneEvent* event = events.data();
    for (; event != end; ++event) {
      const std::uint32_t id = event->objectId();
      // An id below the window wraps to an offset past its end.
      std::size_t offset = id - firstBit;
      if (offset >= bitCount) {
        if (!widen(id, maxWords)) {
          break;
        }
        bits = words.data();
        firstBit = firstWord * kBitsPerWord;
        bitCount = words.size() * kBitsPerWord;
        offset = id - firstBit;
      }
      std::uint64_t& word = bits[offset / kBitsPerWord];
      if (((word >> (offset % kBitsPerWord)) & 1) == 0) {
        word |= std::uint64_t{1} << (offset % kBitsPerWord);
        onFirst(id);
      }
    }
    return static_cast<std::size_t>(event - events.data());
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
  // Widens the window to hold `id`, which it does not, unless that takes more than `maxWords`
  // words; false then.
  bool widen(std::uint32_t id, std::size_t maxWords) {
    const std::size_t word = id / kBitsPerWord;
    if (windowLengthWith(firstWord, words.size(), word) > maxWords) {
      return false;
    }
    widenWindow(words, firstWord, word, maxWords, std::uint64_t{0});
    return true;
  }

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
  IdBitmap bitmap(events.front().objectId());
  std::size_t i = bitmap.insert(events, events.size(), onFirst);
  if (i == events.size()) {
    return;
  }
  std::unordered_set<std::size_t> seen;
  bitmap.forEachId([&seen](std::size_t id) { seen.insert(id); });
  for (; i < events.size(); ++i) {
    if (seen.insert(events[i].objectId()).second) {
      onFirst(events[i].objectId());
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
  // At most one id per event, in 32 bits as the events hold them, into a buffer nothing fills
  // in first; the list is then made at its length.
  std::unique_ptr<std::uint32_t[]> firstIds(new std::uint32_t[events.size()]);
  std::size_t count = 0;
  forEachDistinctObjectId(events, [&firstIds, &count](std::size_t id) {
    firstIds[count++] = static_cast<std::uint32_t>(id);
  });
  return ObjectIdList(firstIds.get(), firstIds.get() + count);
}

}  // namespace kdtree
