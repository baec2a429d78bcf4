// Windows record store: the records of a name are values (REG_BINARY) of the key
// HKEY_LOCAL_MACHINE\SOFTWARE\VORN\<name>: the state record its default value, the
// settings record the value "settings". A single RegSetValueEx replaces a value as a
// whole, which gives the all-or-nothing write the store promises; RegFlushKey makes it
// durable.
#include "platform/record_store.h"

#include <cstddef>
#include <limits>
#include <vector>

#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

std::string keyPath(const std::string& name) { return "SOFTWARE\\VORN\\" + name; }

// The value that holds a record; null names the key's default value.
const char* valueName(RecordKind kind) { return kind == RecordKind::state ? nullptr : "settings"; }

class RegistryRecordStore final : public RecordStore {
 public:
  bool read(const std::string& name, RecordKind kind, std::string& bytes) override;
  bool write(const std::string& name, RecordKind kind, const std::string& bytes) override;
  bool flush(const std::string& name, RecordKind kind) override;
  bool remove(const std::string& name) override;
  std::string location(const std::string& name, RecordKind kind) const override {
    std::string path = "HKEY_LOCAL_MACHINE\\" + keyPath(name);
    if (kind == RecordKind::settings) path += std::string("\\(") + valueName(kind) + ")";
    return path;
  }
};

bool RegistryRecordStore::read(const std::string& name, RecordKind kind, std::string& bytes) {
  bytes.clear();
  const std::string path = keyPath(name);

  win32::RegistryKey key;
  LSTATUS status =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.receive());
  if (status == ERROR_FILE_NOT_FOUND) {
    // A 32-bit build on 64-bit Windows sees the redirected WOW6432Node view; a record
    // written by a 64-bit build (or by an installer) lives in the 64-bit view.
    status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                           KEY_WOW64_64KEY | KEY_QUERY_VALUE, key.receive());
  }
  if (status != ERROR_SUCCESS) return false;

  DWORD size = 0;
  if (RegQueryValueExA(key.get(), valueName(kind), nullptr, nullptr, nullptr, &size) ==
      ERROR_SUCCESS) {
    // One byte more than the value, so the data always end in a zero even when the
    // value was stored without one.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    DWORD received = size;
    if (RegQueryValueExA(key.get(), valueName(kind), nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer.data()), &received) ==
            ERROR_SUCCESS &&
        received <= size) {
      buffer[received] = '\0';
      // Records are text: the record ends at its first zero byte, which also drops a
      // terminating zero that another writer may have stored with it.
      bytes.assign(buffer.data());
    }
  }
  key.reset();
  return !bytes.empty();
}

bool RegistryRecordStore::write(const std::string& name, RecordKind kind,
                                const std::string& bytes) {
  // A registry value's size is a DWORD.
  if (bytes.size() > std::numeric_limits<DWORD>::max()) return false;
  const std::string path = keyPath(name);

  win32::RegistryKey key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, key.receive(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool written =
      RegSetValueExA(key.get(), valueName(kind), 0, REG_BINARY,
                     reinterpret_cast<const BYTE*>(bytes.data()),
                     static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
  const bool closed = key.reset();
  return written && closed;
}

bool RegistryRecordStore::flush(const std::string& name, RecordKind) {
  win32::RegistryKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), 0, KEY_QUERY_VALUE,
                    key.receive()) != ERROR_SUCCESS) {
    return false;
  }
  return RegFlushKey(key.get()) == ERROR_SUCCESS;
}

bool RegistryRecordStore::remove(const std::string& name) {
  const std::string path = keyPath(name);
  // readRecord also finds a record in the 64-bit view, so a delete must leave neither
  // view holding one, or a 32-bit build would load the record again after deleting it.
  // In a 64-bit build both calls name the same key, and the second finds nothing.
  const bool ownView = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str()) == ERROR_SUCCESS;
  const bool view64 =
      RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0) == ERROR_SUCCESS;
  return ownView || view64;
}

}  // namespace

std::unique_ptr<RecordStore> openSystemRecordStore() {
  return std::make_unique<RegistryRecordStore>();
}

}  // namespace platform
