/*
 * Ends a handler's registration by retiring its key on destruction.
 */
#include "base/task/io_handler.h"

#include "base/task/io_handler_registry.h"

namespace base {

IOHandler::~IOHandler() { internal::IOHandlerRegistry::Get().Retire(this); }

}  // namespace base
