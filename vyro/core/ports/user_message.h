// The base of the message body that a UserMessageEvent carries. The ports
// layer looks into a message through these two operations only.
#ifndef VYRO_CORE_PORTS_USER_MESSAGE_H_
#define VYRO_CORE_PORTS_USER_MESSAGE_H_

#include <cstddef>
#include <cstdint>

namespace vyro::core::ports {

class UserMessage {
 public:
  // `type_info` identifies the concrete class (each passes an address of
  // its own).
  explicit UserMessage(const void* type_info) : type_info_(type_info) {}
  UserMessage(const UserMessage&) = delete;
  UserMessage& operator=(const UserMessage&) = delete;
  virtual ~UserMessage();

  const void* type_info() const { return type_info_; }

  // Called before the message leaves the node, with no ports-layer lock
  // held; false refuses the trip.
  virtual bool NotifyWillBeRoutedExternally();
  // Counted into the receiving port's queued bytes.
  virtual size_t SerializedPayloadSize() const;

 private:
  const void* const type_info_;
};

}  // namespace vyro::core::ports

#endif  // VYRO_CORE_PORTS_USER_MESSAGE_H_
