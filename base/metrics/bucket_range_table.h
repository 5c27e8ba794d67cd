// BucketRangeTable: the bucket boundaries of a bucketed histogram, and
// RangeTableRegistry: the set of canonical tables that histograms share.
//
//   auto table = std::make_unique<BucketRangeTable>(bucket_count + 1);
//   ... fill with set_range(i, boundary) ...
//   table->UpdateChecksum();
//   const BucketRangeTable* shared = registry.RegisterOrFind(std::move(table));
//
// Bucket i counts the samples v with range(i) <= v < range(i + 1). The
// boundary computations that fill a table put 0 first and 2147483647 last,
// with strictly increasing entries between.
//
// The checksum is a CRC-32 (reflected polynomial 0xEDB88320, one byte at a
// time) over the entries' little-endian bytes, entry 0 first, with the
// register started at the number of entries and not inverted at the end. An
// empty table's checksum is 0. The checksum is written into histogram
// descriptions and persistent records, so its value is part of the format.
//
// A table written into a persistent segment (a histogram store's boundary
// record) remembers that record's reference, so histograms sharing the table
// share the record.
//
// Threading: a table is filled by one thread before it is registered and is
// read-only afterwards, except for the persistent reference, which changes
// by compare-and-swap. The registry has no lock of its own; its users call
// it under theirs.
#ifndef BASE_METRICS_BUCKET_RANGE_TABLE_H_
#define BASE_METRICS_BUCKET_RANGE_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

namespace base {

class BucketRangeTable {
 public:
  // `entry_count` entries (bucket count + 1), all 0; checksum 0.
  explicit BucketRangeTable(size_t entry_count);
  BucketRangeTable(const BucketRangeTable&) = delete;
  BucketRangeTable& operator=(const BucketRangeTable&) = delete;
  ~BucketRangeTable();

  // Entry access; an index out of range stops the process.
  int32_t range(size_t index) const;
  void set_range(size_t index, int32_t value);

  size_t size() const { return entries_.size(); }
  // size() - 1 for a filled table; 0 for an empty one.
  size_t bucket_count() const { return entries_.empty() ? 0 : entries_.size() - 1; }

  uint32_t checksum() const { return checksum_; }
  // Stores a checksum as read from elsewhere (a persistent record, a test).
  void set_checksum(uint32_t checksum) { checksum_ = checksum; }

  // The checksum of the current entries.
  uint32_t CalculateChecksum() const;
  // Stores CalculateChecksum().
  void UpdateChecksum();
  // Empty table: the stored checksum is 0. Otherwise: the stored checksum
  // equals the computed one.
  bool HasValidChecksum() const;

  // Equal checksums, equal lengths and equal entries in order.
  bool Equals(const BucketRangeTable& other) const;

  // The reference of the segment record holding these entries, 0 while none
  // was written.
  uint32_t persistent_reference() const {
    return persistent_reference_.load(std::memory_order_acquire);
  }
  // Replaces the persistent reference `expected` by `desired`; false, with
  // `expected` set to the reference found, when another writer changed it.
  bool ExchangePersistentReference(uint32_t& expected, uint32_t desired) const {
    return persistent_reference_.compare_exchange_strong(expected, desired,
                                                         std::memory_order_acq_rel,
                                                         std::memory_order_acquire);
  }

 private:
  std::vector<int32_t> entries_;
  uint32_t checksum_ = 0;
  mutable std::atomic<uint32_t> persistent_reference_{0};
};

// A hash set of owned tables keyed by checksum, equal tables being one
// entry. Only its users' lock protects it.
class RangeTableRegistry {
 public:
  struct TableHash {
    size_t operator()(const BucketRangeTable* table) const { return table->checksum(); }
  };
  struct TableEqual {
    bool operator()(const BucketRangeTable* a, const BucketRangeTable* b) const {
      return a->Equals(*b);
    }
  };
  using TableSet = std::unordered_set<BucketRangeTable*, TableHash, TableEqual>;

  RangeTableRegistry();
  RangeTableRegistry(const RangeTableRegistry&) = delete;
  RangeTableRegistry& operator=(const RangeTableRegistry&) = delete;
  // Deletes every held table.
  virtual ~RangeTableRegistry();

  // The held table equal to `table` when there is one (`table` is then
  // freed); otherwise `table` itself, now held. The checksum of `table` must
  // be up to date. The result lives as long as the registry holds it.
  virtual const BucketRangeTable* RegisterOrFind(std::unique_ptr<BucketRangeTable> table);

  // Every held table, in the set's order.
  virtual std::vector<const BucketRangeTable*> AllTables() const;

  // Deletes every held table and empties the set. Pointers handed out
  // before dangle afterwards.
  virtual void ReleaseAll();

  virtual TableSet& tables() { return tables_; }
  virtual const TableSet& tables() const { return tables_; }

 private:
  TableSet tables_;
};

}  // namespace base

#endif  // BASE_METRICS_BUCKET_RANGE_TABLE_H_
