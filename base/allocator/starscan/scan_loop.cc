#include "base/allocator/starscan/scan_loop.h"

#include <immintrin.h>

#include "base/allocator/cpu_feature_record.h"

namespace base::allocator {

namespace {

size_t ScanScalar(uintptr_t begin, uintptr_t end, uintptr_t pool_base, ScanWordVisitor visit,
                  void* context) {
  size_t found = 0;
  for (uintptr_t position = begin; position < end; position += 8) {
    const uintptr_t word = *reinterpret_cast<const volatile uintptr_t*>(position);
    if ((word & kScanPoolMask) == pool_base) found += visit(context, word);
  }
  return found;
}

// The vector loops load unaligned and keep their constants in registers;
// the build also assembles every aligned vector move of this file as an
// unaligned one, since the Windows x64 stack is only 16-byte aligned and
// the compiler does not realign it for 32-byte spills.
__attribute__((target("sse4.1"))) size_t ScanSse41(uintptr_t begin, uintptr_t end,
                                                   uintptr_t pool_base, ScanWordVisitor visit,
                                                   void* context) {
  size_t found = 0;
  const __m128i mask = _mm_set1_epi64x(static_cast<long long>(kScanPoolMask));
  const __m128i base = _mm_set1_epi64x(static_cast<long long>(pool_base));
  uintptr_t position = begin;
  for (; end - position >= 16; position += 16) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(position));
    const __m128i equal = _mm_cmpeq_epi64(_mm_and_si128(words, mask), base);
    const int bits = _mm_movemask_pd(_mm_castsi128_pd(equal));
    if (bits == 0) continue;
    if (bits & 1) found += visit(context, static_cast<uintptr_t>(_mm_extract_epi64(words, 0)));
    if (bits & 2) found += visit(context, static_cast<uintptr_t>(_mm_extract_epi64(words, 1)));
  }
  return found + ScanScalar(position, end, pool_base, visit, context);
}

__attribute__((target("avx2"))) size_t ScanAvx2(uintptr_t begin, uintptr_t end,
                                                uintptr_t pool_base, ScanWordVisitor visit,
                                                void* context) {
  size_t found = 0;
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kScanPoolMask));
  const __m256i base = _mm256_set1_epi64x(static_cast<long long>(pool_base));
  uintptr_t position = begin;
  for (; end - position >= 32; position += 32) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(position));
    const __m256i equal = _mm256_cmpeq_epi64(_mm256_and_si256(words, mask), base);
    const int bits = _mm256_movemask_pd(_mm256_castsi256_pd(equal));
    if (bits == 0) continue;
    // The matching words are read again from memory rather than kept in a
    // vector register across the visitor's calls, and tested again: the
    // heap is read unlocked and a word may have changed since the load.
    const volatile uintptr_t* lanes = reinterpret_cast<const volatile uintptr_t*>(position);
    for (int lane = 0; lane < 4; ++lane) {
      if (!(bits & (1 << lane))) continue;
      const uintptr_t word = lanes[lane];
      if ((word & kScanPoolMask) == pool_base) found += visit(context, word);
    }
  }
  return found + ScanScalar(position, end, pool_base, visit, context);
}

}  // namespace

size_t ScanWords(uint8_t vector_level, uintptr_t begin, uintptr_t end, uintptr_t pool_base,
                 ScanWordVisitor visit, void* context) {
  if (begin >= end) return 0;
  switch (vector_level) {
    case 2:
      return ScanAvx2(begin, end, pool_base, visit, context);
    case 1:
      return ScanSse41(begin, end, pool_base, visit, context);
    default:
      return ScanScalar(begin, end, pool_base, visit, context);
  }
}

uint8_t ScanVectorLevel() {
  const CpuFeatureRecord& features = GetAllocatorCpuFeatures();
  if (features.has_avx2) return 2;
  if (features.has_sse41) return 1;
  return 0;
}

}  // namespace base::allocator
