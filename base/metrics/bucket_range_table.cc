/*
 * Computes the checksum of bucket boundaries and keeps one shared copy of each distinct table. The
 * checksum serves as the registry's hash, so it must be current before a table is registered, and
 * a registered table's entries and checksum must not change, or lookups would miss it.
 */
#include "base/metrics/bucket_range_table.h"

#include <array>
#include <utility>

#include "base/check.h"

namespace base {

namespace {

// The byte-at-a-time CRC-32 table of the reflected polynomial 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t CrcByte(uint32_t crc, uint8_t byte) {
  // The register's low byte, mixed with the input, picks the table entry; the other 24 bits move
  // down.
  return kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

}  // namespace

BucketRangeTable::BucketRangeTable(size_t entry_count) : entries_(entry_count, 0) {}

BucketRangeTable::~BucketRangeTable() = default;

int32_t BucketRangeTable::range(size_t index) const {
  CHECK(index < entries_.size());
  return entries_[index];
}

void BucketRangeTable::set_range(size_t index, int32_t value) {
  CHECK(index < entries_.size());
  entries_[index] = value;
}

uint32_t BucketRangeTable::CalculateChecksum() const {
  if (entries_.empty()) return 0;
  // Seeding with the length makes it part of the result as well as the entries.
  uint32_t crc = static_cast<uint32_t>(entries_.size());
  for (const int32_t entry : entries_) {
    const uint32_t bits = static_cast<uint32_t>(entry);
    for (int shift = 0; shift < 32; shift += 8) {
      // Shifting fixes the byte order on any host: entry 258 (0x102) feeds 0x02, 0x01, 0x00, 0x00.
      crc = CrcByte(crc, static_cast<uint8_t>(bits >> shift));
    }
  }
  return crc;
}

void BucketRangeTable::UpdateChecksum() { checksum_ = CalculateChecksum(); }

bool BucketRangeTable::HasValidChecksum() const {
  if (entries_.empty()) return checksum_ == 0;
  return checksum_ == CalculateChecksum();
}

bool BucketRangeTable::Equals(const BucketRangeTable& other) const {
  return checksum_ == other.checksum_ && entries_ == other.entries_;
}

RangeTableRegistry::RangeTableRegistry() { tables_.max_load_factor(1.0f); }

RangeTableRegistry::~RangeTableRegistry() { ReleaseAll(); }

const BucketRangeTable* RangeTableRegistry::RegisterOrFind(
    std::unique_ptr<BucketRangeTable> table) {
  CHECK(table);
  DCHECK(table->HasValidChecksum());
  const auto found = tables_.find(table.get());
  // The match is by contents, not address; the caller's duplicate is freed when the parameter is
  // destroyed.
  if (found != tables_.end()) return *found;
  BucketRangeTable* held = table.release();
  tables_.insert(held);
  return held;
}

std::vector<const BucketRangeTable*> RangeTableRegistry::AllTables() const {
  return std::vector<const BucketRangeTable*>(tables_.begin(), tables_.end());
}

void RangeTableRegistry::ReleaseAll() {
  TableSet tables;
  // Emptying the member set before deleting means it holds no dangling pointers, which its hash
  // and equality functions would dereference.
  tables.swap(tables_);
  tables_.max_load_factor(1.0f);
  for (BucketRangeTable* table : tables) delete table;
}

}  // namespace base
