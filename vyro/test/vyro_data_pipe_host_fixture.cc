// A host of vyro_core.dll for data pipes, linking no object of the library:
// it loads the DLL from the deliverables directory beside the tests
// directory and drives it only through the table VyroGetSystemThunks
// fills, as a host built against vyro_system.h alone would.
//
//   vyro_data_pipe_host_fixture <case>
//
// Each case runs in a process of its own, initialises the library fully,
// prints one line per check and exits 0 when every check holds, 1
// otherwise, 2 when the DLL cannot be used at all.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vyro/public/c/vyro_system.h"
#include "vyro/test/host_support.h"

namespace {

using vyro::host_test::Expect;
using vyro::host_test::ExpectResult;
using vyro::host_test::g_failures;

// Each case reaches the library through this one table. main sets its size, has the DLL fill it
// and initialises the library before a case runs, so no helper here may be called earlier. The
// helpers below wrap single calls and leave most judging to the cases, which compare results,
// bytes and signals. A failed check does not end a case by itself; main turns the failure count
// into the exit code after shutdown.
VyroSystemThunks g_thunks = {};

// A plain pair of handle values without a destructor: copying it duplicates nothing, and whoever
// holds it must close both ends or send them away.
struct Pipe {
  VyroHandle producer = 0;
  VyroHandle consumer = 0;
};

// The outcome of the creation is checked here and not returned, so the caller goes on with the
// pair either way.
Pipe NewPipe(uint32_t element_num_bytes, uint32_t capacity_num_bytes) {
  // sizeof does not evaluate its operand, so naming the record inside its own initialiser is
  // allowed. The same form is used for the other option records.
  const VyroCreateDataPipeOptions options = {sizeof(options), 0, element_num_bytes,
                                             capacity_num_bytes};
  Pipe pipe;
  ExpectResult(g_thunks.CreateDataPipe(&options, &pipe.producer, &pipe.consumer), kVyroResultOk,
               "create a pipe of element " + std::to_string(element_num_bytes) + ", capacity " +
                   std::to_string(capacity_num_bytes));
  return pipe;
}

// Both results are dropped, so this also serves for a pair with an end that has already gone, as
// after ToAChild. Cases that test closing call Close themselves.
void ClosePipe(const Pipe& pipe) {
  g_thunks.Close(pipe.producer);
  g_thunks.Close(pipe.consumer);
}

// Writes `text`; the result, and the count written in `written`.
VyroResult Write(VyroHandle producer, const std::string& text, uint32_t flags = 0,
                 uint32_t* written = nullptr) {
  const VyroWriteDataOptions options = {sizeof(options), flags};
  // The count goes in as the bytes offered and comes back as the bytes taken, which may be fewer:
  // 6 offered with 5 free succeeds with 5.
  uint32_t num_bytes = static_cast<uint32_t>(text.size());
  const VyroResult result = g_thunks.WriteData(producer, text.data(), &num_bytes, &options);
  // Set whatever the result was, so callers use the count only after a successful write.
  if (written) *written = num_bytes;
  return result;
}

// Reads up to `num_bytes` with `flags`; the bytes read, or "<result n>".
std::string Read(VyroHandle consumer, uint32_t num_bytes, uint32_t flags = 0) {
  const VyroReadDataOptions options = {sizeof(options), flags};
  std::string out(num_bytes, '\0');
  const VyroResult result = g_thunks.ReadData(consumer, &options, out.data(), &num_bytes);
  // A failure becomes text, so a comparison with expected bytes fails without a separate check.
  // ToAChild relies on this form to tell failures from data by the first character.
  if (result != kVyroResultOk) return "<result " + std::to_string(result) + ">";
  // Cut to the count that came back, so a short read shows up as a shorter string.
  out.resize(num_bytes);
  return out;
}

// For checks of the bare result code. A read that succeeds here still consumes its bytes, and they
// are lost.
VyroResult ReadResult(VyroHandle consumer, uint32_t num_bytes, uint32_t flags = 0) {
  const VyroReadDataOptions options = {sizeof(options), flags};
  // The spare byte keeps the buffer non-empty for the cases that ask for 0 bytes.
  std::string out(num_bytes + 1, '\0');
  return g_thunks.ReadData(consumer, &options, out.data(), &num_bytes);
}

VyroSignalsState Signals(VyroHandle handle) {
  // Starting with all bits set keeps a query that fills in nothing from passing the checks that
  // expect no signal at all.
  VyroSignalsState state = {0xFFFFFFFF, 0xFFFFFFFF};
  g_thunks.QuerySignalsState(handle, &state);
  return state;
}

uint32_t Readable(VyroHandle consumer) {
  const VyroReadDataOptions query = {sizeof(query), kVyroReadDataFlagQuery};
  // Again a value no check expects, so a query that leaves the count alone cannot look like an
  // empty ring. No buffer is passed, since a query only asks for the count.
  uint32_t num_bytes = 0xFFFFFFFF;
  g_thunks.ReadData(consumer, &query, nullptr, &num_bytes);
  return num_bytes;
}

// The creation options and the flags every data pipe entry takes.
void OptionsAndFlags() {
  // `element` and `capacity` are the values the pipe should end up with, not the ones asked for.
  // They are 0 in the rows whose creation must be refused.
  struct CreateCase {
    const char* name;
    bool null_options;
    VyroCreateDataPipeOptions options;
    VyroResult expected;
    uint32_t element;
    uint32_t capacity;
  };
  // The option values are the record size, the flags, the element size and the capacity. A
  // capacity of 0 is expected to give 65536, and null options to give element 1 as well. An
  // element of 8 cannot fit a capacity of 4, so that row is refused.
  const CreateCase creates[] = {
      {"null options", true, {}, kVyroResultOk, 1, 65536},
      {"element 4, capacity 0", false, {16, 0, 4, 0}, kVyroResultOk, 4, 65536},
      {"element 3, capacity 10", false, {16, 0, 3, 10}, kVyroResultOk, 3, 10},
      {"element 0", false, {16, 0, 0, 100}, kVyroResultInvalidArgument, 0, 0},
      {"element 8, capacity 4", false, {16, 0, 8, 4}, kVyroResultInvalidArgument, 0, 0},
      {"a 12-byte record", false, {12, 0, 1, 100}, kVyroResultInvalidArgument, 0, 0},
  };
  for (const CreateCase& c : creates) {
    VyroHandle producer = 0, consumer = 0;
    ExpectResult(g_thunks.CreateDataPipe(c.null_options ? nullptr : &c.options, &producer,
                                         &consumer),
                 c.expected, std::string("create, ") + c.name);
    // A refused creation leaves no ends to fill or close, and its expected element of 0 would be a
    // divisor just below.
    if (c.expected != kVyroResultOk) continue;
    // The element size shows in the counts accepted; the capacity in the
    // largest write that fits.
    std::string full((c.capacity / c.element + 1) * c.element, 'x');
    uint32_t written = 0;
    ExpectResult(Write(producer, full, 0, &written), kVyroResultOk,
                 std::string("fill, ") + c.name);
    // With element 3 and capacity 10, `full` holds (3 + 1) * 3 = 12 bytes and 10 - 10 % 3 = 9 of
    // them are taken. Offering one element too many is what makes the limit visible.
    Expect(written == c.capacity - c.capacity % c.element,
           std::string("it takes the capacity in whole elements, ") + c.name);
    // With element 1 there is no part of an element: the string would be empty, and an empty write
    // succeeds. For larger elements the ring has no room left by now, so the expected result also
    // shows that the size is judged before the space.
    if (c.element > 1) {
      ExpectResult(Write(producer, std::string(c.element - 1, 'y')), kVyroResultInvalidArgument,
                   std::string("part of an element, ") + c.name);
    }
    g_thunks.Close(producer);
    g_thunks.Close(consumer);
  }

  Pipe pipe = NewPipe(1, 64);
  // Two bare headers of size and flags, handed to several different calls below: one a byte
  // shorter than the 8-byte header, the other of full size but with a flag set.
  const VyroOptionsHeader short_options = {7, 0};
  const VyroOptionsHeader flags1 = {8, 1};
  uint32_t num_bytes = 1;
  void* buffer = nullptr;
  const void* read_buffer = nullptr;
  char bytes[4] = {};
  // `actual` is a result already obtained, not a call still to be made.
  struct Case {
    const char* name;
    VyroResult actual;
    VyroResult expected;
  };
  const VyroWriteDataOptions write2 = {8, 2};
  const VyroReadDataOptions read15 = {8, 15};
  const VyroReadDataOptions read16 = {8, 16};
  // The calls run while this array is being initialised, in the order of the rows, since a braced
  // list is evaluated from left to right. The loop after it only compares, so moving a row changes
  // the order of the calls on the shared pipe.
  const Case cases[] = {
      {"write, flags 2", g_thunks.WriteData(pipe.producer, bytes, &num_bytes, &write2), 12},
      {"write, 7-byte options", g_thunks.WriteData(pipe.producer, bytes, &num_bytes, &short_options),
       3},
      {"write to the consumer", g_thunks.WriteData(pipe.consumer, bytes, &num_bytes, nullptr), 3},
      {"write to handle 999", g_thunks.WriteData(999, bytes, &num_bytes, nullptr), 3},
      {"begin write, 7-byte options",
       g_thunks.BeginWriteData(pipe.producer, &short_options, &buffer, &num_bytes), 3},
      {"end write, flags 1", g_thunks.EndWriteData(pipe.producer, 0, &flags1), 12},
      {"end write without a begin", g_thunks.EndWriteData(pipe.producer, 0, nullptr), 9},
      {"read, flags 15 (judged by the consumer)",
       g_thunks.ReadData(pipe.consumer, &read15, bytes, &num_bytes), 3},
      {"read, flags 16", g_thunks.ReadData(pipe.consumer, &read16, bytes, &num_bytes), 12},
      {"read, 7-byte options", g_thunks.ReadData(pipe.consumer, &short_options, bytes, &num_bytes),
       3},
      {"read from the producer", g_thunks.ReadData(pipe.producer, nullptr, bytes, &num_bytes), 3},
      {"begin read, flags 1",
       g_thunks.BeginReadData(pipe.consumer, &flags1, &read_buffer, &num_bytes), 12},
      {"end read, flags 1", g_thunks.EndReadData(pipe.consumer, 0, &flags1), 12},
      {"end read without a begin", g_thunks.EndReadData(pipe.consumer, 0, nullptr), 9},
  };
  for (const Case& c : cases) ExpectResult(c.actual, c.expected, c.name);

  // The signals of a fresh pipe, and writing a message to a data pipe.
  const VyroSignalsState producer = Signals(pipe.producer);
  // Compared as whole masks, so an extra signal fails too. Writable also shows that none of the
  // refused calls above left a two-phase write open, because an open one takes that signal away.
  Expect(producer.satisfied_signals == kVyroSignalWritable &&
             producer.satisfiable_signals == 0x16,
         "a new producer is writable, satisfiable 0x16");
  // Nothing satisfied means that no byte of the refused writes reached the ring.
  const VyroSignalsState consumer = Signals(pipe.consumer);
  Expect(consumer.satisfied_signals == 0 && consumer.satisfiable_signals == 0x1D,
         "a new consumer has nothing satisfied, satisfiable 0x1d");
  VyroMessageHandle message = 0;
  g_thunks.CreateMessage(nullptr, &message);
  // The handle is valid but is no end of a message pipe, so the call must refuse it by kind.
  ExpectResult(g_thunks.WriteMessage(pipe.producer, message, nullptr), kVyroResultInvalidArgument,
               "writing a message to a producer");
  ClosePipe(pipe);
}

// Offsets move round the ring; copies wrap, two-phase windows never do.
void RingAndTwoPhase() {
  {
    Pipe pipe = NewPipe(1, 10);
    ExpectResult(Write(pipe.producer, "abcdefgh"), kVyroResultOk, "write 8");
    Expect(Read(pipe.consumer, 8) == "abcdefgh", "read 8");
    // Both offsets stand at 8 of 10, so "ij" fills the last two places and "klmn" goes to offsets
    // 0 to 3.
    ExpectResult(Write(pipe.producer, "ijklmn"), kVyroResultOk, "write 6 across the end");
    Expect(Read(pipe.consumer, 6) == "ijklmn", "they come back in order");
    ClosePipe(pipe);
  }
  {
    // Read offset at C - 4 with 10 readable.
    Pipe pipe = NewPipe(1, 16);
    // Filler whose content does not matter: writing and reading 12 bytes only moves both offsets.
    Write(pipe.producer, "............");
    Expect(Read(pipe.consumer, 12).size() == 12, "move the offsets to 12");
    // "0123" lands at offsets 12 to 15 and "456789" at 0 to 5, so the readable bytes are in two
    // pieces.
    ExpectResult(Write(pipe.producer, "0123456789"), kVyroResultOk, "write 10 from offset 12");
    const void* window = nullptr;
    uint32_t window_size = 0;
    ExpectResult(g_thunks.BeginReadData(pipe.consumer, nullptr, &window, &window_size),
                 kVyroResultOk, "begin a two-phase read");
    // A window is one unbroken stretch of memory, so it stops at 16 - 12 = 4 bytes although 10 are
    // readable.
    Expect(window_size == 4 && std::memcmp(window, "0123", 4) == 0,
           "it offers the 4 bytes up to the ring's end");
    ExpectResult(g_thunks.BeginReadData(pipe.consumer, nullptr, &window, &window_size),
                 kVyroResultBusy, "a second begin");
    ExpectResult(ReadResult(pipe.consumer, 1), kVyroResultBusy, "a read meanwhile");
    // One byte more than the window of 4. The refusal still ends the two-phase read, which is why
    // the next call fails for want of a begin although its count of 0 would be valid.
    ExpectResult(g_thunks.EndReadData(pipe.consumer, 5, nullptr), kVyroResultInvalidArgument,
                 "consuming more than the window");
    ExpectResult(g_thunks.EndReadData(pipe.consumer, 0, nullptr), kVyroResultFailedPrecondition,
                 "which ended it");
    // All 10 bytes are still there, so the refused end consumed nothing, and a plain read joins
    // both pieces.
    Expect(Read(pipe.consumer, 10) == "0123456789", "a read of 10 copies 4 from the end, 6 from the start");
    ClosePipe(pipe);
  }
  {
    // Write offset at C - 2 with the whole ring free.
    Pipe pipe = NewPipe(1, 16);
    // Once these 14 bytes are written and read, both offsets are 14 and all 16 bytes are free, but
    // only 16 - 14 = 2 of them lie before the end.
    Write(pipe.producer, "..............");
    Read(pipe.consumer, 14);
    void* window = nullptr;
    uint32_t window_size = 0;
    ExpectResult(g_thunks.BeginWriteData(pipe.producer, nullptr, &window, &window_size),
                 kVyroResultOk, "begin a two-phase write at offset 14");
    Expect(window_size == 2, "it offers 2 bytes");
    // The open window alone takes the signal away, for the ring is empty. A plain write is refused
    // as busy for the same reason.
    Expect(Signals(pipe.producer).satisfied_signals == 0, "not writable meanwhile");
    ExpectResult(Write(pipe.producer, "z"), kVyroResultBusy, "a write meanwhile");
    // More than the 2 bytes offered. As with reading, the window is given up and the offset stays,
    // so the following begin works and no second end is needed.
    ExpectResult(g_thunks.EndWriteData(pipe.producer, 3, nullptr), kVyroResultInvalidArgument,
                 "committing 3");
    ExpectResult(g_thunks.BeginWriteData(pipe.producer, nullptr, &window, &window_size),
                 kVyroResultOk, "which ended it: a new begin");
    // These two bytes go to offsets 14 and 15. Committing them brings the write offset back to 0
    // and leaves 16 - 2 = 14 bytes free in one stretch.
    std::memcpy(window, "PQ", 2);
    ExpectResult(g_thunks.EndWriteData(pipe.producer, 2, nullptr), kVyroResultOk, "commit 2");
    ExpectResult(g_thunks.BeginWriteData(pipe.producer, nullptr, &window, &window_size),
                 kVyroResultOk, "the next window starts at offset 0");
    Expect(window_size == 14, "and offers the 14 free bytes");
    std::memcpy(window, "RS", 2);
    // Committing fewer bytes than the window offers is allowed; the other 12 stay free.
    ExpectResult(g_thunks.EndWriteData(pipe.producer, 2, nullptr), kVyroResultOk, "commit 2 more");
    // The bytes sit at offsets 14, 15, 0 and 1, so this read crosses the end between the two
    // windows.
    Expect(Read(pipe.consumer, 4) == "PQRS", "the consumer reads both windows");
    ExpectResult(g_thunks.BeginWriteData(pipe.producer, nullptr, &window, &window_size),
                 kVyroResultOk, "begin once more");
    // A commit of 0 is the way to give a window back without adding data.
    ExpectResult(g_thunks.EndWriteData(pipe.producer, 0, nullptr), kVyroResultOk,
                 "committing nothing");
    ClosePipe(pipe);
  }
  {
    // Capacity 10, element 3: whole elements, the fourth wrapping.
    Pipe pipe = NewPipe(3, 10);
    uint32_t written = 0;
    ExpectResult(Write(pipe.producer, "AAABBB"), kVyroResultOk, "write 6");
    // 10 - 6 = 4 bytes are free, which is room for "CCC" and one byte over. The write succeeds in
    // part, whereas the next one finds no room for any element and must wait.
    ExpectResult(Write(pipe.producer, "CCCDDD", 0, &written), kVyroResultOk,
                 "write 6 with 4 free");
    Expect(written == 3, "only the whole element that fits is taken");
    ExpectResult(Write(pipe.producer, "EEE"), kVyroResultShouldWait,
                 "1 byte free is no room for an element");
    Expect(Signals(pipe.producer).satisfied_signals == 0,
           "not writable: the free byte holds no element");
    Expect(Read(pipe.consumer, 9) == "AAABBBCCC", "read 9");
    // The read freed 9 bytes and 1 was free before, so 9 fit. The first byte of "DDD" goes to
    // offset 9 and the other two to 0 and 1: an element may itself be split by the end of the
    // ring.
    ExpectResult(Write(pipe.producer, "DDDEEEFFF", 0, &written), kVyroResultOk,
                 "write 9 from offset 9");
    Expect(written == 9, "the fourth element wraps round the end");
    Expect(Readable(pipe.consumer) == 9, "9 readable");
    Expect(Read(pipe.consumer, 10 - 1) == "DDDEEEFFF", "read across the end");
    // The ring is empty by now, yet the answer is not to wait: 4 is no multiple of 3, and that is
    // judged first.
    ExpectResult(ReadResult(pipe.consumer, 4), kVyroResultInvalidArgument, "a read of 4");
    ClosePipe(pipe);
  }
  {
    // A two-phase read commits whole elements only.
    Pipe pipe = NewPipe(2, 8);
    Write(pipe.producer, "aabb");
    const void* window = nullptr;
    uint32_t window_size = 0;
    g_thunks.BeginReadData(pipe.consumer, nullptr, &window, &window_size);
    // 3 lies within the 4 bytes of the window, so only the element size can be the reason for the
    // refusal.
    ExpectResult(g_thunks.EndReadData(pipe.consumer, 3, nullptr), kVyroResultInvalidArgument,
                 "consuming 3 of element size 2");
    Expect(Readable(pipe.consumer) == 4, "nothing was consumed");
    ClosePipe(pipe);
  }
}

// All-or-none, query, discard and peek, and the new-data signal.
void ReadAndWriteFlags() {
  Pipe pipe = NewPipe(1, 10);
  ExpectResult(Write(pipe.producer, ""), kVyroResultOk, "a write of nothing");
  Write(pipe.producer, "12345");
  // Nothing may be written when the whole does not fit. The plain write after it shows this, since
  // it still finds 5 bytes free.
  ExpectResult(Write(pipe.producer, "abcdef", kVyroWriteDataFlagAllOrNone), kVyroResultOutOfRange,
               "all-or-none 6 with 5 free");
  uint32_t written = 0;
  ExpectResult(Write(pipe.producer, "abcdef", 0, &written), kVyroResultOk, "plain 6 with 5 free");
  Expect(written == 5, "writes 5");
  // An empty write succeeds even without room, while a single byte has to wait.
  ExpectResult(Write(pipe.producer, ""), kVyroResultOk, "a write of nothing into a full ring");
  ExpectResult(Write(pipe.producer, "x"), kVyroResultShouldWait, "a write into a full ring");
  Expect(Signals(pipe.producer).satisfied_signals == 0, "a full ring is not writable");

  VyroSignalsState consumer = Signals(pipe.consumer);
  Expect(consumer.satisfied_signals == (kVyroSignalReadable | kVyroSignalNewDataReadable),
         "readable and new data readable");
  const VyroReadDataOptions query_discard = {8, kVyroReadDataFlagQuery | kVyroReadDataFlagDiscard};
  uint32_t num_bytes = 1;
  ExpectResult(g_thunks.ReadData(pipe.consumer, &query_discard, nullptr, &num_bytes),
               kVyroResultInvalidArgument, "query with discard");
  // An attempt to read drops the new-data signal even when its flags are refused. Readable stays,
  // because the bytes are still there.
  Expect(Signals(pipe.consumer).satisfied_signals == kVyroSignalReadable,
         "which still cleared new data");
  Expect(Readable(pipe.consumer) == 10, "query answers 10");
  ExpectResult(ReadResult(pipe.consumer, 2, kVyroReadDataFlagPeek | kVyroReadDataFlagDiscard),
               kVyroResultInvalidArgument, "discard with peek");
  ExpectResult(ReadResult(pipe.consumer, 11, kVyroReadDataFlagAllOrNone), kVyroResultOutOfRange,
               "all-or-none 11 of 10");
  // The ring holds "12345abcde". The peek leaves it alone, the read takes "123", the discard drops
  // "45", and so the next byte is "a".
  Expect(Read(pipe.consumer, 3, kVyroReadDataFlagPeek) == "123", "peek 3");
  Expect(Read(pipe.consumer, 3) == "123", "a read gets the same bytes");
  // Only the length is checked, not what the buffer holds after a discard.
  Expect(Read(pipe.consumer, 2, kVyroReadDataFlagDiscard).size() == 2, "discard 2");
  Expect(Read(pipe.consumer, 1) == "a", "the next byte follows them");
  // Unlike an empty write, an empty read does not succeed, although "bcde" is still readable.
  ExpectResult(ReadResult(pipe.consumer, 0), kVyroResultShouldWait,
               "a read of 0 while the producer lives");
  Expect(Signals(pipe.producer).satisfied_signals == kVyroSignalWritable,
         "the producer heard of the space");
  Write(pipe.producer, "g");
  Expect(Signals(pipe.consumer).satisfied_signals ==
             (kVyroSignalReadable | kVyroSignalNewDataReadable),
         "a new byte raises new data again");
  // "bcde" and the new "g" make 5 bytes, so 4 are available and one is left. This read drops the
  // new-data signal once more.
  Expect(Read(pipe.consumer, 4, kVyroReadDataFlagAllOrNone) == "bcde", "all-or-none 4");
  Expect(Readable(pipe.consumer) == 1, "one left");
  Expect(Signals(pipe.consumer).satisfied_signals == kVyroSignalReadable,
         "without new data since the last read");
  ClosePipe(pipe);
}

// The consumer reads what is left after the producer closed, then gets 9;
// a producer whose consumer closed gets 9.
void PeerClosed() {
  Pipe pipe = NewPipe(1, 16);
  Write(pipe.producer, "hello");
  ExpectResult(g_thunks.Close(pipe.producer), kVyroResultOk, "close the producer with 5 unread");
  const VyroSignalsState state = Signals(pipe.consumer);
  Expect(state.satisfied_signals ==
             (kVyroSignalReadable | kVyroSignalNewDataReadable | kVyroSignalPeerClosed),
         "readable, new data and peer closed");
  Expect(state.satisfiable_signals ==
             (kVyroSignalReadable | kVyroSignalNewDataReadable | kVyroSignalPeerClosed),
         "satisfiable: readable, new data, peer closed");
  // With a living producer, asking for too much gives out of range, as in ReadAndWriteFlags. Here
  // the sixth byte can never come, so the result is the final one. The 5 bytes remain for the next
  // read.
  ExpectResult(ReadResult(pipe.consumer, 6, kVyroReadDataFlagAllOrNone),
               kVyroResultFailedPrecondition, "all-or-none 6 of 5, the producer gone");
  Expect(Read(pipe.consumer, 5) == "hello", "a read of 5");
  ExpectResult(ReadResult(pipe.consumer, 5), kVyroResultFailedPrecondition, "the next read");
  ExpectResult(ReadResult(pipe.consumer, 0), kVyroResultFailedPrecondition, "a read of 0");
  const void* window = nullptr;
  uint32_t window_size = 0;
  ExpectResult(g_thunks.BeginReadData(pipe.consumer, nullptr, &window, &window_size),
               kVyroResultFailedPrecondition, "a two-phase read");
  // While bytes were left, readable and new data were still satisfiable. Draining the ring after
  // the producer has gone removes both for good.
  Expect(Signals(pipe.consumer).satisfiable_signals == kVyroSignalPeerClosed,
         "only peer closed remains satisfiable");
  ExpectResult(g_thunks.Close(pipe.consumer), kVyroResultOk, "close the consumer");
  // The first close ended the handle, so its value now names nothing.
  ExpectResult(g_thunks.Close(pipe.consumer), kVyroResultInvalidArgument, "close it twice");

  Pipe other = NewPipe(1, 16);
  g_thunks.Close(other.consumer);
  ExpectResult(Write(other.producer, "x"), kVyroResultFailedPrecondition,
               "a write whose consumer closed, space free");
  const VyroSignalsState producer = Signals(other.producer);
  Expect(producer.satisfied_signals == kVyroSignalPeerClosed &&
             producer.satisfiable_signals == kVyroSignalPeerClosed,
         "the producer sees {4, 4}");
  void* buffer = nullptr;
  ExpectResult(g_thunks.BeginWriteData(other.producer, nullptr, &buffer, &window_size),
               kVyroResultFailedPrecondition, "a two-phase write");
  g_thunks.Close(other.producer);
}

// Writes a message carrying `handles` on `from` and reads it on `to`; the
// extracted handles.
std::vector<VyroHandle> Carry(VyroHandle from, VyroHandle to, const VyroHandle* handles,
                              uint32_t num_handles) {
  VyroMessageHandle message = 0;
  g_thunks.CreateMessage(nullptr, &message);
  // A single append supplies all handles and the whole payload, so the size is committed in that
  // same call.
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  ExpectResult(g_thunks.AppendMessageData(message, 4, handles, num_handles, &commit, &buffer,
                                          nullptr),
               kVyroResultOk, "attach " + std::to_string(num_handles) + " handles");
  std::memcpy(buffer, "load", 4);
  // Only the received message is destroyed below; the one written here is not touched again.
  ExpectResult(g_thunks.WriteMessage(from, message, nullptr), kVyroResultOk, "write the message");
  VyroMessageHandle received = 0;
  ExpectResult(g_thunks.ReadMessage(to, nullptr, &received), kVyroResultOk, "read it");
  void* payload = nullptr;
  uint32_t num_bytes = 0;
  std::vector<VyroHandle> out(8);
  // Goes in as the room in `out` and comes back as the number of handles. No caller sends more
  // than 4.
  uint32_t count = 8;
  ExpectResult(g_thunks.GetMessageData(received, nullptr, &payload, &num_bytes, out.data(), &count),
               kVyroResultOk, "extract its handles");
  out.resize(count);
  // The handles were taken out before this, so they outlive the message and belong to the caller.
  g_thunks.DestroyMessage(received);
  return out;
}

// Both ends of a data pipe, a shared buffer and a wrapped handle travel
// inside one message and work where they arrive.
void Transfer() {
  VyroHandle a = 0, b = 0;
  g_thunks.CreateMessagePipe(nullptr, &a, &b);
  // The offsets are moved off 0 before the ends travel, so an end that lost its position on the
  // way would read or write the wrong bytes.
  Pipe pipe = NewPipe(2, 8);
  Write(pipe.producer, "1122");
  Read(pipe.consumer, 2);
  // 2 bytes readable from offset 2, 6 free from offset 4.
  VyroHandle buffer = 0;
  g_thunks.CreateSharedBuffer(64, nullptr, &buffer);
  void* mapped = nullptr;
  g_thunks.MapBuffer(buffer, 0, 64, nullptr, &mapped);
  if (mapped) std::memcpy(mapped, "shared", 6);
  // A manual-reset event that starts unset, so the zero-length wait further down can succeed only
  // after the SetEvent on the arrived handle.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A second handle of the event stays here; the wrapped one travels.
  HANDLE kept = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &kept, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  const VyroPlatformHandle record = {sizeof(record), kVyroPlatformHandleTypeWindowsHandle,
                                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event))};
  VyroHandle wrapped = 0;
  // From here on the raw `event` is neither used nor closed here; the wrapped handle stands for
  // it.
  g_thunks.WrapPlatformHandle(&record, nullptr, &wrapped);

  // The order matters: what arrives is picked by index, with the producer at 0, the consumer at 1,
  // the buffer at 2 and the wrapped handle at 3.
  const VyroHandle sent[4] = {pipe.producer, pipe.consumer, buffer, wrapped};
  const std::vector<VyroHandle> got = Carry(a, b, sent, 4);
  Expect(got.size() == 4, "four handles arrive");
  // The lines below index all four entries, so going on with fewer would read past the end.
  if (got.size() != 4) return;
  for (VyroHandle old : sent) {
    ExpectResult(g_thunks.Close(old), kVyroResultInvalidArgument, "the sender's handle is gone");
  }
  const Pipe moved = {got[0], got[1]};
  Expect(Signals(moved.consumer).satisfied_signals ==
             (kVyroSignalReadable | kVyroSignalNewDataReadable),
         "the consumer arrives readable, with new data readable");
  Expect(Readable(moved.consumer) == 2, "its 2 readable bytes");
  uint32_t written = 0;
  ExpectResult(Write(moved.producer, "33445566", 0, &written), kVyroResultOk,
               "the producer writes");
  // 8 bytes are offered and 8 - 2 = 6 are free, so "334455" is taken and the last "66" is left
  // out. The ring is then full.
  Expect(written == 6, "into the 6 bytes it knew free");
  Expect(Read(moved.consumer, 8) == "22334455", "the consumer reads on from its offset");
  // This fits only if the read through the moved consumer reached the moved producer.
  ExpectResult(Write(moved.producer, "6677"), kVyroResultOk, "the producer heard of the space");
  Expect(Read(moved.consumer, 4) == "6677", "and the bytes wrap on");

  void* mapped_again = nullptr;
  ExpectResult(g_thunks.MapBuffer(got[2], 0, 64, nullptr, &mapped_again), kVyroResultOk,
               "map the buffer that arrived");
  Expect(mapped_again && std::memcmp(mapped_again, "shared", 6) == 0, "it holds the same bytes");
  VyroPlatformHandle out = {sizeof(out), 0, 0};
  // Unwrapping hands the raw handle to this function, which closes it itself after the check.
  ExpectResult(g_thunks.UnwrapPlatformHandle(got[3], nullptr, &out), kVyroResultOk,
               "unwrap the handle that arrived");
  HANDLE arrived = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(out.value));
  Expect(out.type == kVyroPlatformHandleTypeWindowsHandle && ::SetEvent(arrived) &&
             ::WaitForSingleObject(kept, 0) == WAIT_OBJECT_0,
         "it names the same event");
  ::CloseHandle(arrived);
  ::CloseHandle(kept);

  // An end travels twice, and its peer's closing follows it.
  const std::vector<VyroHandle> again = Carry(b, a, &moved.consumer, 1);
  // Only the consumer went on this second trip, in the opposite direction, while its producer
  // stayed. The write and the close after it must therefore find the consumer under its new
  // handle.
  if (again.size() == 1) {
    Write(moved.producer, "88");
    g_thunks.Close(moved.producer);
    Expect(Read(again[0], 2) == "88", "a consumer sent twice reads what was written");
    ExpectResult(ReadResult(again[0], 2), kVyroResultFailedPrecondition,
                 "then sees the producer gone");
    g_thunks.Close(again[0]);
  }
  // Each mapping is undone by its own address. The first one was still in place although the
  // buffer handle it came from had been sent away.
  g_thunks.UnmapBuffer(mapped);
  g_thunks.UnmapBuffer(mapped_again);
  g_thunks.Close(got[2]);
  g_thunks.Close(a);
  g_thunks.Close(b);
}

// Ends that cannot travel now refuse, and stay usable.
void TransitRefusals() {
  VyroHandle a = 0, b = 0;
  g_thunks.CreateMessagePipe(nullptr, &a, &b);
  Pipe pipe = NewPipe(1, 8);
  void* window = nullptr;
  uint32_t window_size = 0;
  g_thunks.BeginWriteData(pipe.producer, nullptr, &window, &window_size);
  VyroMessageHandle message = 0;
  g_thunks.CreateMessage(nullptr, &message);
  void* buffer = nullptr;
  // A refused attachment leaves the end with its owner, unlike the successful ones in Transfer, so
  // the old handle is used again right after.
  ExpectResult(g_thunks.AppendMessageData(message, 0, &pipe.producer, 1, nullptr, &buffer, nullptr),
               kVyroResultBusy, "attaching a producer during a two-phase write");
  g_thunks.EndWriteData(pipe.producer, 0, nullptr);
  // The consumer needs something to read, or the two-phase read below would have no window to
  // open.
  Write(pipe.producer, "ab");
  const void* read_window = nullptr;
  g_thunks.BeginReadData(pipe.consumer, nullptr, &read_window, &window_size);
  ExpectResult(g_thunks.AppendMessageData(message, 0, &pipe.consumer, 1, nullptr, &buffer, nullptr),
               kVyroResultBusy, "attaching a consumer during a two-phase read");
  // Consuming 0 closes the window and keeps both bytes for the read that follows.
  g_thunks.EndReadData(pipe.consumer, 0, nullptr);
  Expect(Read(pipe.consumer, 2) == "ab", "both still work");
  // Neither attachment succeeded, so the unsent message holds no end and destroying it does not
  // harm the pipe.
  g_thunks.DestroyMessage(message);
  ClosePipe(pipe);
  g_thunks.Close(a);
  g_thunks.Close(b);
}


// Across two processes: this program again, as a child joined by an
// invitation, gets the producer of a pipe whose consumer stays here.

constexpr DWORD kWaitMs = 20000;
// Longer than a single wait, because the child waits for its message and then perhaps several
// times for room before it exits.
constexpr DWORD kChildMs = 40000;
const char* g_role = "parent";

// Waits until one of `signals` is satisfied on `handle`, or none can be.
bool WaitFor(VyroHandle handle, VyroSignals signals) {
  return vyro::host_test::WaitUntilSatisfiedOrNever(g_thunks, handle, signals, kWaitMs);
}

// The result keeps the pointer it is given, so the platform handle record must outlive it. Both
// callers hold the record in a local variable for that reason.
VyroInvitationTransport TransportOf(const VyroPlatformHandle* handle) {
  return VyroInvitationTransport{sizeof(VyroInvitationTransport), kVyroTransportTypeBrokerChannel,
                                 1, 0, handle};
}

// Only the numeric value is stored; the handle is not duplicated and its ownership does not
// change.
VyroPlatformHandle RecordOf(HANDLE handle) {
  return VyroPlatformHandle{sizeof(VyroPlatformHandle), kVyroPlatformHandleTypeWindowsHandle,
                            reinterpret_cast<uintptr_t>(handle)};
}

// The parent's half. It joins two pipe handles, starts this program again with one of them, and
// sends the invitation over the other. The child must be running first, because the invitation
// names its process. Then the producer is sent off and the consumer is drained until the child
// closes its end.
void ToAChild() {
  // The process id keeps runs side by side apart. FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation
  // fail if the name is already in use.
  const std::wstring name =
      L"\\\\.\\pipe\\vyro-data-pipe-test." + std::to_wstring(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 5000,
      nullptr);
  // Only the client end is made inheritable. The server end is created with null attributes, so
  // the child does not get it.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit,
                                OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS | FILE_FLAG_OVERLAPPED,
                                nullptr);
  Expect(server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE, "make a pipe pair");
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  // The child dies with the last handle of the job, even when this process ends early. The job is
  // optional: without one the case runs all the same.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  const std::wstring self = vyro::host_test::ProgramPath();
  // An inherited handle has the same value in the child, so passing the number is enough. It is
  // written in decimal, as main parses it, and the path is quoted because it may contain spaces.
  std::wstring command_line =
      L"\"" + self + L"\" child " + std::to_wstring(reinterpret_cast<uintptr_t>(client));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write to the command line, hence the modifiable buffer. Handle inheritance
  // has to be on for the client end to reach the child.
  const bool started = ::CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
  Expect(started, "start the child");
  if (!started) return;
  // The parent's copy of the client end is closed right after this. While it stayed open, the exit
  // of the child would not break the pipe.
  if (job) ::AssignProcessToJobObject(job, process.hProcess);
  ::CloseHandle(process.hThread);
  ::CloseHandle(client);

  VyroHandle invitation = 0, pipe = 0;
  g_thunks.CreateInvitation(nullptr, &invitation);
  // The child takes its end out under the same 4-byte name, so the two must agree. This end is
  // written to below without waiting for the child to accept.
  g_thunks.AttachMessagePipeToInvitation(invitation, "data", 4, nullptr, &pipe);
  const VyroPlatformHandle record = RecordOf(server);
  const VyroInvitationTransport transport = TransportOf(&record);
  const VyroPlatformProcessHandle child = {sizeof(child), 0,
                                           reinterpret_cast<uintptr_t>(process.hProcess)};
  ExpectResult(g_thunks.SendInvitation(invitation, &child, &transport, nullptr, 0, nullptr),
               kVyroResultOk, "invite the child");
  Pipe data = NewPipe(4, 64);
  // Written before the producer leaves, so the consumer must join bytes from two processes in
  // order. Each piece is a multiple of the element size 4: 4 bytes here and 16 + 120 = 136 in the
  // child.
  Write(data.producer, "head");
  const std::vector<VyroHandle> none;
  VyroMessageHandle message = 0;
  g_thunks.CreateMessage(nullptr, &message);
  const VyroAppendMessageDataOptions commit = {sizeof(commit),
                                               kVyroAppendMessageDataFlagCommitSize};
  void* buffer = nullptr;
  g_thunks.AppendMessageData(message, 0, &data.producer, 1, &commit, &buffer, nullptr);
  ExpectResult(g_thunks.WriteMessage(pipe, message, nullptr), kVyroResultOk,
               "send the producer to the child");
  Expect(WaitFor(data.consumer, kVyroSignalPeerRemote), "the consumer sees its producer remote");
  std::string got;
  for (;;) {
    const std::string chunk = Read(data.consumer, 64);
    // 17 means that nothing is readable yet. The loop waits for data or for the producer to close,
    // then reads again, and gives up if neither comes.
    if (chunk == "<result 17>") {
      if (!WaitFor(data.consumer, kVyroSignalReadable | kVyroSignalPeerClosed)) break;
      continue;
    }
    // None of the text sent contains this character, so it marks a failed read. The 9 comes only
    // when the producer has closed and the ring is empty, so no byte is lost by stopping here.
    if (chunk[0] == '<') {
      Expect(chunk == "<result 9>", "the stream ends with 9 (" + chunk + ")");
      break;
    }
    got += chunk;
  }
  Expect(got == "headfrom the child, " + std::string(120, 'c'),
         "the consumer reads what was written here and in the child (" + got + ")");
  // Waiting for the exit comes before asking for the code. A child that had to be ended fails the
  // check of its exit code as well.
  if (::WaitForSingleObject(process.hProcess, kChildMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.hProcess, 99);
    Expect(false, "the child ends in time");
  }
  // Starts as a failure, so a call that sets nothing cannot pass for a clean exit.
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  Expect(code == 0, "the child exits 0");
  ::CloseHandle(process.hProcess);
  // The producer has travelled, so its old handle is refused here and that result is ignored; the
  // consumer is what this closes.
  ClosePipe(data);
  g_thunks.Close(pipe);
  if (job) ::CloseHandle(job);
}

// The child's half: it accepts the invitation, takes the producer out of the first message and
// writes through it. Its failed checks reach the parent through the exit code.
void Child(HANDLE transport_pipe) {
  g_role = "child";
  const VyroPlatformHandle record = RecordOf(transport_pipe);
  const VyroInvitationTransport transport = TransportOf(&record);
  VyroHandle invitation = 0, pipe = 0;
  ExpectResult(g_thunks.AcceptInvitation(&transport, nullptr, &invitation), kVyroResultOk,
               "[child] accept the invitation");
  g_thunks.ExtractMessagePipeFromInvitation(invitation, "data", 4, nullptr, &pipe);
  g_thunks.Close(invitation);
  // Accepting does not mean that the message is already here, so the read has to wait for it.
  Expect(WaitFor(pipe, kVyroSignalReadable), "[child] a message arrives");
  VyroMessageHandle message = 0;
  g_thunks.ReadMessage(pipe, nullptr, &message);
  void* payload = nullptr;
  uint32_t num_bytes = 0;
  VyroHandle producer = 0;
  uint32_t num_handles = 1;
  ExpectResult(g_thunks.GetMessageData(message, nullptr, &payload, &num_bytes, &producer,
                                       &num_handles),
               kVyroResultOk, "[child] take the producer");
  // Done after the producer has been taken out, so destroying the message leaves that handle
  // usable.
  g_thunks.DestroyMessage(message);
  const VyroSignalsState state = Signals(producer);
  Expect(state.satisfied_signals == (kVyroSignalWritable | kVyroSignalPeerRemote),
         "[child] the producer is writable, its consumer remote");
  // More than the ring holds: the child waits for the parent to read.
  std::string rest = "from the child, " + std::string(120, 'c');
  // 136 bytes go through a ring of 64 that may still hold "head". If it does, the first write
  // takes 60 and leaves 76. What is taken is cut off the front, and the rest is offered again.
  while (!rest.empty()) {
    uint32_t written = 0;
    const VyroResult result = Write(producer, rest, 0, &written);
    if (result == kVyroResultShouldWait) {
      // Waiting for a closed peer too lets the loop go on when the parent has gone. The write is
      // then tried again, fails for good and is reported below.
      if (!WaitFor(producer, kVyroSignalWritable | kVyroSignalPeerClosed)) break;
      continue;
    }
    if (result != kVyroResultOk) {
      ExpectResult(result, kVyroResultOk, "[child] write");
      break;
    }
    rest.erase(0, written);
  }
  Expect(rest.empty(), "[child] everything was written");
  // This close is what ends the parent's loop, so it must follow the last write. Bytes still
  // unread stay available to the consumer.
  ExpectResult(g_thunks.Close(producer), kVyroResultOk, "[child] close the producer");
  g_thunks.Close(pipe);
}

}  // namespace

int main(int argc, char** argv) {
  // Without buffering, the lines printed so far survive when the process is ended from outside, as
  // the parent may do with the child.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 2 && !(argc == 3 && std::strcmp(argv[1], "child") == 0)) {
    std::printf("usage: vyro_data_pipe_host_fixture <case>\n");
    return 2;
  }
  auto get_thunks = vyro::host_test::LoadGetSystemThunks();
  if (!get_thunks) return 2;
  // Set before the call, so that the DLL can see how large a table it is given.
  g_thunks.size = sizeof(g_thunks);
  get_thunks(&g_thunks);
  VyroInitializeOptions initialize = {};
  initialize.struct_size = sizeof(initialize);
  // The first process is the broker of the processes it invites.
  initialize.flags = argc == 2 ? kVyroInitializeFlagBrokerProcess : 0;
  if (g_thunks.Initialize(&initialize) != kVyroResultOk) {
    std::printf("VyroInitialize failed\n");
    return 2;
  }
  const std::string name = argv[1];
  if (name == "options-and-flags") {
    OptionsAndFlags();
  } else if (name == "ring-and-two-phase") {
    RingAndTwoPhase();
  } else if (name == "read-and-write-flags") {
    ReadAndWriteFlags();
  } else if (name == "peer-closed") {
    PeerClosed();
  } else if (name == "transfer") {
    Transfer();
  } else if (name == "transit-refusals") {
    TransitRefusals();
  } else if (name == "to-a-child") {
    ToAChild();
  } else if (name == "child") {
    Child(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10))));
  } else {
    // An unknown name exits with 2, so a misspelt case cannot pass for a successful run.
    std::printf("unknown case %s\n", name.c_str());
    return 2;
  }
  // Shutting down is a check of its own, so it has to come before the failure count is read.
  ExpectResult(g_thunks.Shutdown(nullptr), kVyroResultOk, "shut down");
  return g_failures == 0 ? 0 : 1;
}
