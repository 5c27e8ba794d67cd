// Placeholder until the allocator services are built.
namespace base::allocator {}
