// Platform layers live in this folder; this file keeps the library non-empty until they land.
namespace tallow::platform {
int platform_placeholder() { return 0; }
}  // namespace tallow::platform
