#include "base/win/pe_image.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base::win {
namespace {

// Builds the headers of a 64-bit image in a buffer: a DOS header pointing
// at the NT headers, an optional header with its data directories, and a
// debug directory with the entries and record data the test gives.
class FakeImage {
 public:
  static constexpr uint32_t kNtHeaders = 0x80;
  static constexpr uint32_t kDebugDirectory = 0x400;
  static constexpr uint32_t kRecordArea = 0x800;

  FakeImage() : bytes_(0x2000, 0) {
    Put32(60, kNtHeaders);
    std::memcpy(&bytes_[kNtHeaders], "PE\0\0", 4);
    SetOptionalHeaderSize(240);
    SetDirectoryCount(16);
  }

  void SetOptionalHeaderSize(uint16_t size) { Put16(kNtHeaders + 4 + 16, size); }
  void SetDirectoryCount(uint32_t count) { Put32(kNtHeaders + 24 + 108, count); }
  void SetDebugDirectory(uint32_t rva, uint32_t size) {
    Put32(kNtHeaders + 24 + 112 + 48, rva);
    Put32(kNtHeaders + 24 + 112 + 52, size);
  }

  // Appends a debug entry whose data (at `data_rva`, `data_size` bytes)
  // is copied from `data` when given.
  void AddEntry(uint32_t type, uint32_t data_size, uint32_t data_rva,
                const std::string& data = {}) {
    const uint32_t entry = kDebugDirectory + 28 * entries_;
    Put32(entry + 12, type);
    Put32(entry + 16, data_size);
    Put32(entry + 20, data_rva);
    if (!data.empty()) std::memcpy(&bytes_[data_rva], data.data(), data.size());
    ++entries_;
    SetDebugDirectory(kDebugDirectory, 28 * entries_);
  }

  const void* base() const { return bytes_.data(); }

 private:
  void Put16(uint32_t offset, uint16_t value) { std::memcpy(&bytes_[offset], &value, 2); }
  void Put32(uint32_t offset, uint32_t value) { std::memcpy(&bytes_[offset], &value, 4); }

  std::vector<uint8_t> bytes_;
  uint32_t entries_ = 0;
};

// A CodeView record: signature, GUID bytes 0x10..0x1F, age, path.
std::string Record(const char* signature, uint32_t age, const std::string& path) {
  std::string record(signature, 4);
  for (int i = 0; i < 16; ++i) record.push_back(static_cast<char>(0x10 + i));
  record.append(reinterpret_cast<const char*>(&age), 4);
  return record + path;
}

struct DebugId {
  bool found = false;
  GUID guid{};
  uint32_t age = 0;
  std::string path;
};

DebugId Read(const FakeImage& image) {
  DebugId id;
  const char* path = nullptr;
  size_t length = 0;
  id.found = PeImage(image.base()).GetDebugId(&id.guid, &id.age, &path, &length);
  if (id.found) id.path.assign(path, length);
  return id;
}

TEST(PeImageTest, RvaZeroIsNull) {
  FakeImage image;
  PeImage pe(image.base());
  EXPECT_EQ(pe.RvaToAddress(0), nullptr);
  EXPECT_EQ(pe.RvaToAddress(0x40), static_cast<const uint8_t*>(image.base()) + 0x40);
}

TEST(PeImageTest, ReadsTheCodeViewRecord) {
  FakeImage image;
  const std::string record = Record("RSDS", 7, std::string("C:\\out\\vyro.pdb\0junk", 20));
  image.AddEntry(2, record.size(), FakeImage::kRecordArea, record);
  const DebugId id = Read(image);
  ASSERT_TRUE(id.found);
  EXPECT_EQ(id.guid.Data1, 0x13121110u);  // the first field is little-endian
  EXPECT_EQ(id.guid.Data4[7], 0x1F);
  EXPECT_EQ(id.age, 7u);
  EXPECT_EQ(id.path, "C:\\out\\vyro.pdb");
}

TEST(PeImageTest, APathWithoutItsNulRunsToTheEndOfTheRecord) {
  FakeImage image;
  const std::string record = Record("RSDS", 1, "abcd.pdb");
  // The byte after the record is not part of it.
  image.AddEntry(2, record.size(), FakeImage::kRecordArea, record + "X");
  const DebugId id = Read(image);
  ASSERT_TRUE(id.found);
  EXPECT_EQ(id.path, "abcd.pdb");
}

TEST(PeImageTest, EntriesThatAreNotUsableRecordsAreSkipped) {
  FakeImage image;
  const uint32_t area = FakeImage::kRecordArea;
  image.AddEntry(1, 64, area + 0x000, Record("RSDS", 1, "coff.pdb"));    // another type
  image.AddEntry(2, 27, area + 0x100, Record("RSDS", 2, "sho"));          // 27 bytes: short
  image.AddEntry(2, 64, 0, {});                                           // no data
  image.AddEntry(2, 64, area + 0x200, Record("NB10", 3, "old.pdb\0"));    // old signature
  image.AddEntry(2, 32, area + 0x300, Record("RSDS", 4, std::string("good.pdb", 8)));
  image.AddEntry(2, 32, area + 0x400, Record("RSDS", 5, std::string("late.pdb", 8)));
  const DebugId id = Read(image);
  ASSERT_TRUE(id.found);
  EXPECT_EQ(id.age, 4u);
  EXPECT_EQ(id.path, "good.pdb");
}

TEST(PeImageTest, HeadersThatCannotHoldADebugDirectoryGiveNone) {
  struct Case {
    const char* what;
    uint16_t optional_header_size;
    uint32_t directory_count;
    bool add_record;
    bool found;
  } cases[] = {
      {"complete", 168, 7, true, true},
      {"six directories", 240, 6, true, false},
      {"optional header of 167 bytes", 167, 16, true, false},
      {"no debug directory", 240, 16, false, false},
  };
  for (const Case& c : cases) {
    FakeImage image;
    image.SetOptionalHeaderSize(c.optional_header_size);
    image.SetDirectoryCount(c.directory_count);
    if (c.add_record) {
      const std::string record = Record("RSDS", 1, std::string("x.pdb\0", 6));
      image.AddEntry(2, record.size(), FakeImage::kRecordArea, record);
    }
    EXPECT_EQ(Read(image).found, c.found) << c.what;
  }
}

}  // namespace
}  // namespace base::win
