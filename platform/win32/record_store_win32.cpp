// Windows record store: the records of a name are values (REG_BINARY) of the key
// HKEY_LOCAL_MACHINE\SOFTWARE\VORN\<name>: the state record its default value, the
// settings record the value "settings". A single RegSetValueEx replaces a value as a
// whole, which gives the all-or-nothing write the store promises; RegFlushKey makes it
// durable. The key names users, computers and addresses, so only SYSTEM and the
// Administrators may use it: it is made with that access list, and every write sets it
// again, for a key that an earlier version made with the default one (which lets every
// user read it). The journal, which grows by appends, is a file in %ProgramData%\VORN, a folder
// with the same access list; a write replaces it through a temporary file and
// MoveFileEx, a flush is FlushFileBuffers. A kept copy of a record is a new file in the
// same folder, <name>.record.<suffix> (.settings, .journal), created with CREATE_NEW and
// flushed.
//
// Every user may make folders in %ProgramData%, so the folder may be somebody else's
// when the server first comes: nothing in it is read or written before the store has
// found it to be a plain folder (no junction or other reparse point, which would send
// the server's writes elsewhere) that SYSTEM, the Administrators or this account owns
// (platform/win32/object_owner.h), and has given it its access list again. A folder
// that fails either test is refused, with the reason; the store never takes one over.
#include "platform/record_store.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/win32/object_owner.h"
#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

std::string keyPath(const std::string& name) { return "SOFTWARE\\VORN\\" + name; }

// The value that holds a record; null names the key's default value.
const char* valueName(RecordKind kind) {
  switch (kind) {
    case RecordKind::state: return nullptr;
    case RecordKind::storePassword: return "store-password";
    case RecordKind::settings:
    case RecordKind::journal:
    case RecordKind::policy:
    case RecordKind::adminWebIdentity: break;
  }
  return "settings";
}

// The folder of the journals: %ProgramData%\VORN.
std::string journalFolder() {
  char buffer[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("ProgramData", buffer, sizeof buffer);
  const std::string programData =
      length > 0 && length < sizeof buffer ? std::string(buffer, length) : "C:\\ProgramData";
  return programData + "\\VORN";
}

std::string journalPath(const std::string& name) { return journalFolder() + "\\" + name + ".journal"; }

// The records kept as files in the journal folder, not in the registry: the journal,
// which is appended to, and the seat policy, which may be larger than a registry value
// should be.
bool isFileRecord(RecordKind kind) {
  return kind == RecordKind::journal || kind == RecordKind::policy ||
         kind == RecordKind::adminWebIdentity;
}

std::string filePath(const std::string& name, RecordKind kind) {
  if (kind == RecordKind::policy) return journalFolder() + "\\" + name + ".policy";
  if (kind == RecordKind::adminWebIdentity) return journalFolder() + "\\" + name + ".admin-web.pem";
  return journalPath(name);
}

// What the journal folder was found to be.
enum class Folder { ready, missing, refused };

class RegistryRecordStore final : public RecordStore {
 public:
  ReadOutcome read(const std::string& name, RecordKind kind, std::string& bytes) override;
  bool write(const std::string& name, RecordKind kind, const std::string& bytes) override;
  bool append(const std::string& name, RecordKind kind, const std::string& bytes) override;
  bool flush(const std::string& name, RecordKind kind) override;
  bool remove(const std::string& name) override;
  std::string location(const std::string& name, RecordKind kind) const override {
    if (isFileRecord(kind)) return filePath(name, kind);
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
  // Notes a refusal that no system call failed at: `text` says why.
  bool refused(const std::string& text, DWORD code);
  // Makes the journal folder when there is none (with `create`), or checks and secures
  // the one there; see the file's comment. `missing` only without `create`.
  Folder useJournalFolder(bool create);
  bool makeJournalFolder() { return useJournalFolder(true) == Folder::ready; }
  // The record's bytes as stored, a registry value's with any zero bytes in it.
  ReadOutcome readStored(const std::string& name, RecordKind kind, std::string& bytes);
  // A record kept as a file in the journal folder (isFileRecord), at `path`.
  ReadOutcome readFile(const std::string& path, std::string& bytes);
  bool replaceFile(const std::string& path, const std::string& bytes);

  mutable std::mutex mutex_;
  std::string lastError_;
  DWORD lastCode_ = ERROR_SUCCESS;
  // The journal folder last found ready, so that appends need not check it each time.
  std::string readyFolder_;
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

bool RegistryRecordStore::refused(const std::string& text, DWORD code) {
  std::lock_guard<std::mutex> guard(mutex_);
  lastError_ = text;
  lastCode_ = code;
  return false;
}

Folder RegistryRecordStore::useJournalFolder(bool create) {
  const std::string folder = journalFolder();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (folder == readyFolder_) return Folder::ready;
  }
  const win32::LocalMemory access = win32::securityDescriptor(win32::adminsOnlyFolderAccess);
  if (!access) {
    failed("ConvertStringSecurityDescriptorToSecurityDescriptorA", win32::adminsOnlyFolderAccess,
           GetLastError());
    return Folder::refused;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, access.get(), FALSE};
  if (create) {
    const bool made = CreateDirectoryA(folder.c_str(), &attributes) != FALSE;
    const DWORD error = made ? ERROR_SUCCESS : GetLastError();
    if (made) {
      std::lock_guard<std::mutex> guard(mutex_);
      readyFolder_ = folder;
      return Folder::ready;
    }
    if (error != ERROR_ALREADY_EXISTS) {
      failed("CreateDirectoryA", folder, error);
      return Folder::refused;
    }
  }
  // The name itself, not where a reparse point leads; not shared for deletion, so that
  // nobody can move the folder away between the checks and the new access list.
  const win32::File handle(CreateFileA(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!handle) {
    const DWORD error = GetLastError();
    if (!create && isMissing(error)) return Folder::missing;
    failed("CreateFileA", folder, error);
    return Folder::refused;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle.get(), &information)) {
    failed("GetFileInformationByHandle", folder, GetLastError());
    return Folder::refused;
  }
  // The name's attributes too: Wine opens what a link leads to, whatever the flags say.
  const DWORD named = GetFileAttributesA(folder.c_str());
  const DWORD kind =
      information.dwFileAttributes | (named == INVALID_FILE_ATTRIBUTES ? 0 : named);
  const std::string remedy = "; remove it (rmdir) and start again";
  if (kind & FILE_ATTRIBUTE_REPARSE_POINT) {
    refused(folder + " is a junction or another reparse point, which would send the server's "
                     "files elsewhere" + remedy,
            ERROR_CANT_ACCESS_FILE);
    return Folder::refused;
  }
  if (!(kind & FILE_ATTRIBUTE_DIRECTORY)) {
    refused(folder + " is not a folder" + remedy, ERROR_DIRECTORY);
    return Folder::refused;
  }
  const win32::ObjectOwner owner = win32::ownerOf(handle.get(), SE_FILE_OBJECT);
  if (!owner.read) {
    failed("GetSecurityInfo", folder, owner.error);
    return Folder::refused;
  }
  if (!owner.trusted) {
    refused(folder + " belongs to " + owner.account +
                ", neither SYSTEM nor the Administrators, so that anyone may have written in it"
                "; remove it (takeown /a /r /d y /f, then rmdir /s) and start again",
            ERROR_INVALID_OWNER);
    return Folder::refused;
  }
  // The same folder, now with the right to change its access list.
  const win32::File securable(ReOpenFile(handle.get(), READ_CONTROL | WRITE_DAC,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!securable) {
    failed("ReOpenFile", folder, GetLastError());
    return Folder::refused;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  GetSecurityDescriptorDacl(access.get(), &present, &list, &defaulted);
  // Protected: nothing inherited from %ProgramData%. What the folder holds inherits the
  // new list, as the system passes it on to the files.
  const DWORD error =
      SetSecurityInfo(securable.get(), SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, list, nullptr);
  if (error != ERROR_SUCCESS) {
    failed("SetSecurityInfo", folder, error);
    return Folder::refused;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  readyFolder_ = folder;
  return Folder::ready;
}

ReadOutcome RegistryRecordStore::readFile(const std::string& path, std::string& bytes) {
  switch (useJournalFolder(false)) {
    case Folder::ready: break;
    case Folder::missing: return ReadOutcome::absent;
    case Folder::refused: return ReadOutcome::unreadable;
  }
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

bool RegistryRecordStore::replaceFile(const std::string& path, const std::string& bytes) {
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
  if (isFileRecord(kind)) return readFile(filePath(name, kind), bytes);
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
  if (outcome != ReadOutcome::found || isFileRecord(kind)) return outcome;
  // Records are text: a registry record ends at its first zero byte, which also drops a
  // terminating zero that another writer may have stored with it.
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  return bytes.empty() ? ReadOutcome::absent : ReadOutcome::found;
}

bool RegistryRecordStore::write(const std::string& name, RecordKind kind,
                                const std::string& bytes) {
  // Nothing is written while the folder of the journal that must follow is refused.
  if (!makeJournalFolder()) return false;
  if (isFileRecord(kind)) return replaceFile(filePath(name, kind), bytes);
  // A registry value's size is a DWORD.
  if (bytes.size() > std::numeric_limits<DWORD>::max()) return false;
  const std::string path = keyPath(name);

  const win32::LocalMemory access = win32::securityDescriptor(win32::adminsOnlyKeyAccess);
  if (!access) {
    return failed("ConvertStringSecurityDescriptorToSecurityDescriptorA",
                  win32::adminsOnlyKeyAccess, GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, access.get(), FALSE};
  win32::RegistryKey key;
  LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &attributes,
                                   key.receive(), nullptr);
  if (status != ERROR_SUCCESS) return failed("RegCreateKeyExA", path, static_cast<DWORD>(status));
  // Set again on every write: a key that an earlier version made has the default list,
  // which lets every user read it (and Wine makes every key with that one).
  status = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, access.get());
  if (status != ERROR_SUCCESS) return failed("RegSetKeySecurity", path, static_cast<DWORD>(status));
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
  if (isFileRecord(kind)) {
    const std::string path = filePath(name, kind);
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
                           : kind == RecordKind::policy   ? ".policy."
                           : kind == RecordKind::adminWebIdentity ? ".admin-web.pem."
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
  // Never through a folder that is not the server's: its journal could be anything.
  if (useJournalFolder(false) == Folder::ready) {
    DeleteFileA(journalPath(name).c_str());
    DeleteFileA(filePath(name, RecordKind::policy).c_str());
  }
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
