// Owners of the Win32 handles the platform layer opens. Each closes its handle when it
// goes out of scope, so every return path releases what it opened. Also the one place
// that includes <windows.h> with the settings all Windows files of the layer share.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform {
namespace win32 {

// Owns one handle. Traits give the handle type, the value meaning "no handle", and the
// function that closes it.
template <typename Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != Traits::none(); }

  Handle release() {
    Handle handle = handle_;
    handle_ = Traits::none();
    return handle;
  }

  // Closes the handle now. Returns false only when closing it failed, for callers
  // whose result depends on the close (a registry write is complete only then).
  bool reset() {
    if (!*this) return true;
    return Traits::close(release());
  }

  // For functions that hand back a new handle through a pointer; any handle held
  // before is closed first, so none leaks when a call is retried.
  Handle* receive() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::none();
};

struct RegistryKeyTraits {
  using Handle = HKEY;
  static HKEY none() { return nullptr; }
  static bool close(HKEY key) { return RegCloseKey(key) == ERROR_SUCCESS; }
};

// Event and mutex handles, whose functions return null on failure (unlike file
// handles, which use INVALID_HANDLE_VALUE).
struct KernelObjectTraits {
  using Handle = HANDLE;
  static HANDLE none() { return nullptr; }
  static bool close(HANDLE handle) { return CloseHandle(handle) != FALSE; }
};

// File handles, whose functions return INVALID_HANDLE_VALUE on failure.
struct FileTraits {
  using Handle = HANDLE;
  static HANDLE none() { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE handle) { return CloseHandle(handle) != FALSE; }
};

struct EventSourceTraits {
  using Handle = HANDLE;
  static HANDLE none() { return nullptr; }
  static bool close(HANDLE source) { return DeregisterEventSource(source) != FALSE; }
};

// Memory the system allocated for the caller with LocalAlloc (security descriptors
// made from SDDL, for one).
struct LocalMemoryTraits {
  using Handle = HLOCAL;
  static HLOCAL none() { return nullptr; }
  static bool close(HLOCAL memory) { return LocalFree(memory) == nullptr; }
};

using RegistryKey = UniqueHandle<RegistryKeyTraits>;
using KernelObject = UniqueHandle<KernelObjectTraits>;
using EventSource = UniqueHandle<EventSourceTraits>;
using File = UniqueHandle<FileTraits>;
using LocalMemory = UniqueHandle<LocalMemoryTraits>;

}  // namespace win32
}  // namespace platform
