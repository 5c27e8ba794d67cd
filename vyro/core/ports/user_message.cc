/*
 * Gives message bodies their defaults: free to leave the node, zero payload bytes.
 */
#include "vyro/core/ports/user_message.h"

namespace vyro::core::ports {

UserMessage::~UserMessage() = default;

bool UserMessage::NotifyWillBeRoutedExternally() { return true; }

size_t UserMessage::SerializedPayloadSize() const { return 0; }

}  // namespace vyro::core::ports
