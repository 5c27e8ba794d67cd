// The allocator's emergency address-space reservation: a range the
// allocator may hold back so that, when a large mapping fails for lack of
// address space, giving it back lets the caller retry.
//
// This system never takes such a reservation. Thread-safe.
#ifndef BASE_ALLOCATOR_ADDRESS_SPACE_RESERVATION_H_
#define BASE_ALLOCATOR_ADDRESS_SPACE_RESERVATION_H_

namespace base::allocator {

// Releases the reservation when one is held and returns whether it did; with
// none held (always, here) it returns false and changes nothing.
bool ReleaseAddressSpaceReservation();

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_ADDRESS_SPACE_RESERVATION_H_
