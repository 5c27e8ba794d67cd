// BlockingType: how surely a blocking call blocks.
#ifndef BASE_THREADING_BLOCKING_TYPE_H_
#define BASE_THREADING_BLOCKING_TYPE_H_

namespace base {

enum class BlockingType {
  // The call may block (a wait that can return at once). Every wait of the
  // library is of this type.
  kMayBlock = 0,
  // The call will block.
  kWillBlock = 1,
};

}  // namespace base

#endif  // BASE_THREADING_BLOCKING_TYPE_H_
