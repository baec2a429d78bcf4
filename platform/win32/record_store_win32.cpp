// Windows record store: the records of a name are values (REG_BINARY) of the key
// HKEY_LOCAL_MACHINE\SOFTWARE\VORN\<name>: the state record its default value, the
// settings record the value "settings". A single RegSetValueEx replaces a value as a
// whole, which gives the all-or-nothing write the store promises; RegFlushKey makes it
// durable. The journal, which grows by appends, is a file in %ProgramData%\VORN,
// a folder made with an access list that gives full control to SYSTEM and the
// Administrators only, as the registry key does; a write replaces it through a
// temporary file and MoveFileEx, a flush is FlushFileBuffers. A kept copy of a record is
// a new file in the same folder, <name>.record.<suffix> (.settings, .journal), created
// with CREATE_NEW and flushed.
#include "platform/record_store.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/win32/win32_handles.h"

// After windows.h, which it needs.
#include <sddl.h>

namespace platform {
namespace {

std::string keyPath(const std::string& name) { return "SOFTWARE\\VORN\\" + name; }

// The value that holds a record; null names the key's default value.
const char* valueName(RecordKind kind) { return kind == RecordKind::state ? nullptr : "settings"; }

// The folder of the journals: %ProgramData%\VORN.
std::string journalFolder() {
  char buffer[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("ProgramData", buffer, sizeof buffer);
  const std::string programData =
      length > 0 && length < sizeof buffer ? std::string(buffer, length) : "C:\\ProgramData";
  return programData + "\\VORN";
}

std::string journalPath(const std::string& name) { return journalFolder() + "\\" + name + ".journal"; }

// SYSTEM and the built-in Administrators get full control, inherited by the files;
// nothing is inherited from above, so no other account gets in.
constexpr char journalFolderAccess[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class RegistryRecordStore final : public RecordStore {
 public:
  ReadOutcome read(const std::string& name, RecordKind kind, std::string& bytes) override;
  bool write(const std::string& name, RecordKind kind, const std::string& bytes) override;
  bool append(const std::string& name, RecordKind kind, const std::string& bytes) override;
  bool flush(const std::string& name, RecordKind kind) override;
  bool remove(const std::string& name) override;
  std::string location(const std::string& name, RecordKind kind) const override {
    if (kind == RecordKind::journal) return journalPath(name);
    std::string path = "HKEY_LOCAL_MACHINE\\" + keyPath(name);
    if (kind == RecordKind::settings) path += std::string("\\(") + valueName(kind) + ")";
    return path;
  }
  bool keepCopy(const std::string& name, RecordKind kind, const std::string& suffix,
                std::string& copy) override;
  std::string lastError() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastError_;
  }
  bool lastErrorIsAccessDenied() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastCode_ == ERROR_ACCESS_DENIED;
  }

 private:
  // Notes that `call` on `what` failed with `code` (GetLastError or an LSTATUS).
  bool failed(const char* call, const std::string& what, DWORD code);
  // The same for a read, which has three outcomes; `code` as failed takes it.
  template <typename Code>
  ReadOutcome unreadable(const char* call, const std::string& what, Code code) {
    failed(call, what, static_cast<DWORD>(code));
    return ReadOutcome::unreadable;
  }
  bool makeJournalFolder();
  // The record's bytes as stored, a registry value's with any zero bytes in it.
  ReadOutcome readStored(const std::string& name, RecordKind kind, std::string& bytes);
  ReadOutcome readJournal(const std::string& name, std::string& bytes);
  bool replaceJournal(const std::string& name, const std::string& bytes);

  mutable std::mutex mutex_;
  std::string lastError_;
  DWORD lastCode_ = ERROR_SUCCESS;
};

// Whether a failed open says that the thing opened is not there.
bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool RegistryRecordStore::failed(const char* call, const std::string& what, DWORD code) {
  char text[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  std::lock_guard<std::mutex> guard(mutex_);
  lastError_ = std::string(call) + " " + what + ": " + message + " (error " +
               std::to_string(code) + ")";
  lastCode_ = code;
  return false;
}

bool RegistryRecordStore::makeJournalFolder() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(journalFolderAccess, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return failed("ConvertStringSecurityDescriptorToSecurityDescriptorA", journalFolderAccess,
                  GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::string folder = journalFolder();
  const bool made = CreateDirectoryA(folder.c_str(), &attributes) != FALSE;
  const DWORD error = made ? ERROR_SUCCESS : GetLastError();
  LocalFree(descriptor);
  if (made || error == ERROR_ALREADY_EXISTS) return true;
  return failed("CreateDirectoryA", folder, error);
}

ReadOutcome RegistryRecordStore::readJournal(const std::string& name, std::string& bytes) {
  const std::string path = journalPath(name);
  win32::File file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    return isMissing(error) ? ReadOutcome::absent : unreadable("CreateFileA", path, error);
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      bytes.clear();
      return unreadable("ReadFile", path, GetLastError());
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes.empty() ? ReadOutcome::absent : ReadOutcome::found;
}

bool RegistryRecordStore::replaceJournal(const std::string& name, const std::string& bytes) {
  if (!makeJournalFolder()) return false;
  const std::string path = journalPath(name);
  const std::string temporary = path + ".tmp";
  {
    win32::File file(CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failed("CreateFileA", temporary, GetLastError());
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
      return failed("WriteFile", temporary, GetLastError());
    }
    if (!FlushFileBuffers(file.get())) return failed("FlushFileBuffers", temporary, GetLastError());
  }
  if (!MoveFileExA(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileA(temporary.c_str());
    return failed("MoveFileExA", path, error);
  }
  return true;
}

ReadOutcome RegistryRecordStore::readStored(const std::string& name, RecordKind kind,
                                            std::string& bytes) {
  bytes.clear();
  if (kind == RecordKind::journal) return readJournal(name, bytes);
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
  if (isMissing(static_cast<DWORD>(status))) return ReadOutcome::absent;
  if (status != ERROR_SUCCESS) return unreadable("RegOpenKeyExA", path, status);

  DWORD size = 0;
  status = RegQueryValueExA(key.get(), valueName(kind), nullptr, nullptr, nullptr, &size);
  if (isMissing(static_cast<DWORD>(status))) return ReadOutcome::absent;
  if (status != ERROR_SUCCESS) return unreadable("RegQueryValueExA", path, status);
  std::vector<char> buffer(size);
  DWORD received = size;
  status = RegQueryValueExA(key.get(), valueName(kind), nullptr, nullptr,
                            reinterpret_cast<BYTE*>(buffer.data()), &received);
  // A value that grew between the two calls is read as unreadable, not as a part.
  if (status != ERROR_SUCCESS) return unreadable("RegQueryValueExA", path, status);
  bytes.assign(buffer.data(), std::min(received, size));
  return bytes.empty() ? ReadOutcome::absent : ReadOutcome::found;
}

ReadOutcome RegistryRecordStore::read(const std::string& name, RecordKind kind,
                                      std::string& bytes) {
  const ReadOutcome outcome = readStored(name, kind, bytes);
  if (outcome != ReadOutcome::found || kind == RecordKind::journal) return outcome;
  // Records are text: a registry record ends at its first zero byte, which also drops a
  // terminating zero that another writer may have stored with it.
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  return bytes.empty() ? ReadOutcome::absent : ReadOutcome::found;
}

bool RegistryRecordStore::write(const std::string& name, RecordKind kind,
                                const std::string& bytes) {
  if (kind == RecordKind::journal) return replaceJournal(name, bytes);
  // A registry value's size is a DWORD.
  if (bytes.size() > std::numeric_limits<DWORD>::max()) return false;
  const std::string path = keyPath(name);

  win32::RegistryKey key;
  LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                   key.receive(), nullptr);
  if (status != ERROR_SUCCESS) return failed("RegCreateKeyExA", path, static_cast<DWORD>(status));
  status = RegSetValueExA(key.get(), valueName(kind), 0, REG_BINARY,
                          reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
  if (status != ERROR_SUCCESS) return failed("RegSetValueExA", path, static_cast<DWORD>(status));
  if (!key.reset()) return failed("RegCloseKey", path, GetLastError());
  return true;
}

bool RegistryRecordStore::append(const std::string& name, RecordKind kind,
                                 const std::string& bytes) {
  if (kind != RecordKind::journal) return failed("append", location(name, kind), ERROR_NOT_SUPPORTED);
  if (!makeJournalFolder()) return false;
  const std::string path = journalPath(name);
  win32::File file(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return failed("CreateFileA", path, GetLastError());
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    return failed("WriteFile", path, GetLastError());
  }
  return true;
}

bool RegistryRecordStore::flush(const std::string& name, RecordKind kind) {
  if (kind == RecordKind::journal) {
    const std::string path = journalPath(name);
    win32::File file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failed("CreateFileA", path, GetLastError());
    if (!FlushFileBuffers(file.get())) return failed("FlushFileBuffers", path, GetLastError());
    return true;
  }
  win32::RegistryKey key;
  const std::string path = keyPath(name);
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.receive());
  if (status != ERROR_SUCCESS) return failed("RegOpenKeyExA", path, static_cast<DWORD>(status));
  status = RegFlushKey(key.get());
  if (status != ERROR_SUCCESS) return failed("RegFlushKey", path, static_cast<DWORD>(status));
  return true;
}

bool RegistryRecordStore::keepCopy(const std::string& name, RecordKind kind,
                                   const std::string& suffix, std::string& copy) {
  copy.clear();
  std::string bytes;
  switch (readStored(name, kind, bytes)) {
    case ReadOutcome::found: break;
    case ReadOutcome::absent: return failed("keepCopy", location(name, kind), ERROR_FILE_NOT_FOUND);
    case ReadOutcome::unreadable: return false;
  }
  if (!makeJournalFolder()) return false;
  const char* kindSuffix = kind == RecordKind::state      ? ".record."
                           : kind == RecordKind::settings ? ".settings."
                                                          : ".journal.";
  const std::string base = journalFolder() + "\\" + name + kindSuffix + suffix;
  std::string target = base;
  // CREATE_NEW never opens a file that is there: an earlier copy is never replaced.
  win32::File file(CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  for (int n = 2; !file && GetLastError() == ERROR_FILE_EXISTS && n <= 100; ++n) {
    target = base + "-" + std::to_string(n);
    file = win32::File(CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  if (!file) return failed("CreateFileA", target, GetLastError());
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    const DWORD error = GetLastError();
    file.reset();
    DeleteFileA(target.c_str());
    return failed("WriteFile", target, error);
  }
  if (!FlushFileBuffers(file.get())) {
    const DWORD error = GetLastError();
    file.reset();
    DeleteFileA(target.c_str());
    return failed("FlushFileBuffers", target, error);
  }
  copy = target;
  return true;
}

bool RegistryRecordStore::remove(const std::string& name) {
  DeleteFileA(journalPath(name).c_str());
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
