#include "core/plane_events.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

#include <thrust/iterator/counting_iterator.h>

#include "core/parallel.h"

namespace kdtree {

// ---- Sorting ----

namespace {

// Below this many events a sort stays on the calling thread: waking the pool costs more.
constexpr std::size_t kParallelSortMinEvents = std::size_t{1} << 15;
// A long list is first distributed into buckets of coordinates, about this many events each,
// which are then sorted one by one: each event is compared in a short sort only, and the
// buckets keep every core busy.
constexpr std::size_t kEventsPerBucket = 1024;
constexpr std::size_t kMaxBuckets = std::size_t{1} << 16;
// The distribution counts and writes in at most this many pieces, each with a count per bucket.
constexpr std::size_t kMaxDistributionPieces = 64;

// A function object, not the function's address, so that the sorts inline the comparison.
struct EventsBeforeWithIds {
  bool operator()(const PlaneEvent& a, const PlaneEvent& b) const {
    return PlaneEvent::beforeWithIds(a, b);
  }
};

// The bucket of a coordinate: non-decreasing in the coordinate, so that the buckets in turn,
// each sorted, are the sorted list. Coordinates beyond [low, high] (the list's extremes among
// its finite coordinates) go to the first or the last bucket.
class CoordinateBuckets {
 public:
  CoordinateBuckets(double low, double high, std::size_t count)
      : low(low), high(high), scale(static_cast<double>(count) / (high - low)), last(count - 1) {}

  std::size_t operator()(double coordinate) const {
    if (!(coordinate > low)) {
      return 0;
    }
    if (!(coordinate < high)) {
      return last;
    }
    return std::min(last, static_cast<std::size_t>((coordinate - low) * scale));
  }

 private:
  double low;
  double high;
  double scale;
  std::size_t last;
};

// Sorts a long list through the buckets of CoordinateBuckets, with a second list to distribute
// into; the few lists whose coordinates give no spread to the buckets are sorted whole.
void sortThroughBuckets(PlaneEventList& events) {
  const std::size_t n = events.size();
  const std::size_t pieces =
      std::min(kMaxDistributionPieces, std::max<std::size_t>(1, eventChunkCount(n)));
  const std::size_t pieceLength = (n + pieces - 1) / pieces;
  const auto pieceEnd = [&](std::size_t piece) { return std::min(n, (piece + 1) * pieceLength); };

  std::vector<std::pair<double, double>> extremes(
      pieces, {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
  forEachChunk(pieces, [&](std::size_t piece) {
    for (std::size_t i = piece * pieceLength; i < pieceEnd(piece); ++i) {
      const double c = events[i].plane().axisCoordinate;
      if (std::isfinite(c)) {
        extremes[piece].first = std::min(extremes[piece].first, c);
        extremes[piece].second = std::max(extremes[piece].second, c);
      }
    }
  });
  double low = extremes[0].first;
  double high = extremes[0].second;
  for (const auto& [pieceLow, pieceHigh] : extremes) {
    low = std::min(low, pieceLow);
    high = std::max(high, pieceHigh);
  }
  const EventsBeforeWithIds before;
  if (!(low < high) || !std::isfinite(high - low)) {
    parallelSort(events.begin(), events.end(), before);
    return;
  }

  const std::size_t bucketCount =
      std::min(kMaxBuckets, std::max<std::size_t>(2, n / kEventsPerBucket));
  const CoordinateBuckets bucketOf(low, high, bucketCount);
  // counts[piece * bucketCount + bucket], then where each piece writes each bucket's events.
  std::vector<std::size_t> counts(pieces * bucketCount, 0);
  forEachChunk(pieces, [&](std::size_t piece) {
    std::size_t* const pieceCounts = counts.data() + piece * bucketCount;
    for (std::size_t i = piece * pieceLength; i < pieceEnd(piece); ++i) {
      ++pieceCounts[bucketOf(events[i].plane().axisCoordinate)];
    }
  });
  std::vector<std::size_t> bucketStarts(bucketCount + 1, 0);
  std::size_t position = 0;
  for (std::size_t bucket = 0; bucket < bucketCount; ++bucket) {
    bucketStarts[bucket] = position;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      const std::size_t count = counts[piece * bucketCount + bucket];
      counts[piece * bucketCount + bucket] = position;
      position += count;
    }
  }
  bucketStarts[bucketCount] = n;

  PlaneEventList distributed(n);
  forEachChunk(pieces, [&](std::size_t piece) {
    std::size_t* const next = counts.data() + piece * bucketCount;
    for (std::size_t i = piece * pieceLength; i < pieceEnd(piece); ++i) {
      distributed[next[bucketOf(events[i].plane().axisCoordinate)]++] = events[i];
    }
  });
  PlaneEventList().swap(events);

  // Runs of buckets of about a chunk's events each, sorted in the parallel loop; a bucket
  // larger than that (coordinates bunched together) is a run of its own, sorted in parallel.
  std::vector<std::size_t> runStarts{0};
  for (std::size_t bucket = 1; bucket < bucketCount; ++bucket) {
    if (bucketStarts[bucket + 1] - bucketStarts[runStarts.back()] > kEventChunk) {
      runStarts.push_back(bucket);
    }
  }
  runStarts.push_back(bucketCount);
  forEachChunk(runStarts.size() - 1, [&](std::size_t run) {
    for (std::size_t bucket = runStarts[run]; bucket < runStarts[run + 1]; ++bucket) {
      const auto first = distributed.begin() + static_cast<std::ptrdiff_t>(bucketStarts[bucket]);
      const auto last = distributed.begin() + static_cast<std::ptrdiff_t>(bucketStarts[bucket + 1]);
      if (last - first > static_cast<std::ptrdiff_t>(kEventChunk)) {
        parallelSort(first, last, before);
      } else {
        std::sort(first, last, before);
      }
    }
  });
  events.swap(distributed);
}

}  // namespace

void sortPlaneEvents(PlaneEventList& events) {
  if (events.size() < kParallelSortMinEvents) {
    std::sort(events.begin(), events.end(), EventsBeforeWithIds());
  } else {
    sortThroughBuckets(events);
  }
}

// ---- Event generation ----

namespace {

// No object has this id (a tree holds fewer than 2^31 faces), and no event sorts after this
// one: it marks a slot that the generation left unused.
constexpr std::uint32_t kUnusedSlotId = 0xFFFFFFFFu;
const PlaneEvent kUnusedSlot(START, Plane(std::numeric_limits<double>::infinity(), Z),
                             kUnusedSlotId);

// computeBoundingBox(box.clipToVoxel(corners)) of the object. Where no face of the box cuts the
// object (every object of a root, whose box bounds the mesh) the corners are bounded in the
// order the clip would hand them back, without being copied.
Box clippedExtent(const Box& box, const GeometryObject& object) {
  const VertexIndices& indices = object.vertexIndices;
  const VertexList& vertices = *object.vertexList;
  bool uncut = !indices.empty();
  for (std::size_t k = 0; uncut && k < indices.size(); ++k) {
    uncut = clipKeepsPoint(box, resolveVertex(vertices[indices[k]]));
  }
  if (!uncut) {
    return computeBoundingBox(box.clipToVoxel(object.getVertices()));
  }
  const std::size_t n = indices.size();
  const Point& first = resolveVertex(vertices[indices[uncutClipSource(0, n)]]);
  Box extent{first, first};
  for (std::size_t k = 0; k < n; ++k) {
    const Point& p = resolveVertex(vertices[indices[uncutClipSource(k, n)]]);
    for (Direction d : DIRECTIONS) {
      if (extent.minPoint[d] > p[d]) {
        extent.minPoint[d] = p[d];
      }
      if (p[d] > extent.maxPoint[d]) {
        extent.maxPoint[d] = p[d];
      }
    }
  }
  return extent;
}

}  // namespace

PlaneEventList PlaneEventAlgorithm::generatePlaneEventsFromGeometry(
    const SplitParam& param, std::vector<Direction> directions) {
  if (const auto* events = std::get_if<PlaneEventList>(&param.objectSubset)) {
    return *events;
  }
  const ObjectIdList& ids = std::get<ObjectIdList>(param.objectSubset);

  // Each object writes the two slots per direction of its position, so no lock is taken and
  // nothing depends on which thread ran which object; a direction on which the object is flat
  // has one event and leaves its second slot unused.
  const std::size_t slotsPerObject = 2 * directions.size();
  PlaneEventList events(slotsPerObject * ids.size());
  parallelForEach(thrust::counting_iterator<std::size_t>(0),
                  thrust::counting_iterator<std::size_t>(ids.size()), [&](std::size_t position) {
                    const std::size_t id = ids[position];
                    const Box extent = clippedExtent(param.box, (*param.geometryObjects)[id]);
                    PlaneEvent* slot = events.data() + slotsPerObject * position;
                    for (Direction d : directions) {
                      if (extent.minPoint[d] == extent.maxPoint[d]) {
                        *slot++ = PlaneEvent(PLANAR, Plane(extent.minPoint[d], d), id);
                        *slot++ = kUnusedSlot;
                      } else {
                        *slot++ = PlaneEvent(START, Plane(extent.minPoint[d], d), id);
                        *slot++ = PlaneEvent(END, Plane(extent.maxPoint[d], d), id);
                      }
                    }
                  });

  // The ids make the order total, so every sort, parallel or not, gives this one list; the
  // unused slots end up last, where they are cut off.
  sortPlaneEvents(events);
  std::size_t used = events.size();
  while (used > 0 && events[used - 1].objectId() == kUnusedSlotId) {
    --used;
  }
  events.resize(used);
  events.shrink_to_fit();
  return events;
}

// ---- Counts ----

PlaneCounter::PlaneCounter(std::size_t dimensionCount, const Counts& initial) {
  if (dimensionCount == 0) {
    throw std::invalid_argument("Dimension count must be greater than zero");
  }
  counts.assign(dimensionCount, initial);
}

// ---- Sweep ----

namespace {

// The record's best candidate among some of a sweep's groups.
struct SweepCandidate {
  double cost = std::numeric_limits<double>::infinity();
  Plane plane;
  bool planarLeft = false;
  bool found = false;

  // Takes the candidate when it beats this one by the record's rule (a candidate offered later
  // wins ties of cost and coordinate).
  void offer(double candidateCost, const Plane& candidatePlane, bool candidatePlanarLeft) {
    if (!found || PlaneEventRecord::beats(candidateCost, candidatePlane.axisCoordinate, cost,
                                          plane.axisCoordinate)) {
      cost = candidateCost;
      plane = candidatePlane;
      planarLeft = candidatePlanarLeft;
      found = !std::isnan(candidateCost);
    }
  }
};

// Whether a group of the sweep starts at `i`: the event before it has another axis or
// coordinate, so the group before cannot take it in.
bool startsGroup(const PlaneEventList& events, std::size_t i) {
  if (i == 0 || i >= events.size()) {
    return true;
  }
  const Plane before = events[i - 1].plane();
  const Plane here = events[i].plane();
  return before.orientation != here.orientation || !(before.axisCoordinate == here.axisCoordinate);
}

// Per axis, what the events of a stretch take from the counts: the objects they start below the
// sweep (START and PLANAR events) and those that they end (END and PLANAR events).
struct CountChanges {
  std::array<std::uint64_t, 3> lesserGain{0, 0, 0};
  std::array<std::uint64_t, 3> greaterLoss{0, 0, 0};

  void add(const PlaneEvent& event) {
    const Direction d = event.plane().orientation;
    const PlaneEventType type = event.type();
    lesserGain[d] += type == END ? 0 : 1;
    greaterLoss[d] += type == START ? 0 : 1;
  }
  void add(const CountChanges& other) {
    for (Direction d : DIRECTIONS) {
      lesserGain[d] += other.lesserGain[d];
      greaterLoss[d] += other.greaterLoss[d];
    }
  }
  void applyTo(PlaneCounter& counter) const {
    for (Direction d : DIRECTIONS) {
      counter.increaseLesserCount(d, lesserGain[d], 0);
      counter.decreaseGreaterCount(d, greaterLoss[d], 0);
    }
  }
};

}  // namespace

void sweepPlaneEvents(PlaneEventRecord& record, const std::shared_ptr<PlaneEventList>& events,
                      PlaneCounter& counter) {
  const PlaneEventList& list = *events;
  const PlaneCostModel price(record.getSplitParam().box);
  const auto sweep = [&](std::size_t first, std::size_t last, PlaneCounter& counts,
                         SweepCandidate& best) {
    forEachCandidatePlane(list, first, last, counts,
                          [&](const Plane& plane, const PlaneCounter::Counts& at) {
                            const auto [cost, planarLeft] =
                                price(plane, at.lesserCount, at.greaterCount, at.planarCount);
                            best.offer(cost, plane, planarLeft);
                          });
  };

  // Chunks start at groups, a group's events all in one chunk.
  const std::size_t chunkCount = std::max<std::size_t>(1, eventChunkCount(list.size()));
  std::vector<std::size_t> starts(chunkCount + 1, list.size());
  starts[0] = 0;
  for (std::size_t k = 1; k < chunkCount; ++k) {
    std::size_t i = std::max(starts[k - 1], k * kEventChunk);
    while (!startsGroup(list, i)) {
      ++i;
    }
    starts[k] = i;
  }

  std::vector<SweepCandidate> best(chunkCount);
  if (chunkCount == 1) {
    sweep(0, list.size(), counter, best[0]);
  } else {
    std::vector<CountChanges> changes(chunkCount);
    forEachChunk(chunkCount, [&](std::size_t k) {
      for (std::size_t i = starts[k]; i < starts[k + 1]; ++i) {
        changes[k].add(list[i]);
      }
    });
    std::vector<CountChanges> before(chunkCount);
    for (std::size_t k = 1; k < chunkCount; ++k) {
      before[k] = before[k - 1];
      before[k].add(changes[k - 1]);
    }
    forEachChunk(chunkCount, [&](std::size_t k) {
      PlaneCounter counts = counter;
      before[k].applyTo(counts);
      sweep(starts[k], starts[k + 1], counts, best[k]);
    });
    before.back().add(changes.back());
    before.back().applyTo(counter);
  }

  // The record takes the chunks' winners in list order, each only if it beats what the record
  // holds, which spares the losers its lock and a reference to the list.
  double bestCost = record.getCost();
  double bestCoordinate = record.getPlane().axisCoordinate;
  for (const SweepCandidate& candidate : best) {
    if (candidate.found && PlaneEventRecord::beats(candidate.cost, candidate.plane.axisCoordinate,
                                                   bestCost, bestCoordinate)) {
      bestCost = candidate.cost;
      bestCoordinate = candidate.plane.axisCoordinate;
      record.update(candidate.cost, candidate.plane, candidate.planarLeft, events);
    }
  }
}

// ---- Object range ----

std::pair<ObjectRangeIterator, ObjectRangeIterator> transformIterator(
    ObjectIdList::const_iterator first, ObjectIdList::const_iterator last,
    const std::vector<GeometryObject>* geometryObjects) {
  const FetchObjectVertices fetch{geometryObjects};
  return {ObjectRangeIterator(first, fetch), ObjectRangeIterator(last, fetch)};
}

}  // namespace kdtree
