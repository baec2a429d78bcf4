// The Windows platform layer run for real: the registry record store under Data, the
// machine-wide instance marker across processes, the event source and the event log,
// the console, console stop requests, the TCP probe, the administrator's pipe and the
// service host under the service control manager; and what the layer does with a
// folder, key, pipe or mutex of the server's that somebody else made or loosened first. packaging/windows/wine-tests.sh
// builds it with mingw-w64 and runs it under Wine (`make check-wine`); the same program
// runs on a Windows machine from an administrator prompt (see docs/windows.md).
//
// Checks that need a second process start this program again with a role as the first
// argument (see the table in main) and judge what that process did: its exit code, a
// file it wrote, or the state the service manager reports for it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/fixed_texts.h"
#include "app/instance.h"
#include "platform/admin_channel.h"
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/network.h"
#include "platform/record_store.h"
#include "platform/service_host.h"
#include "platform/stop_request.h"
#include "platform/win32/object_owner.h"
#include "platform/win32/win32_handles.h"
#include "state/change_journal.h"
#include "state/data.h"
#include "state/profile.h"
#include "tests/windows/check_runner.h"
#include "log/service_name.h"

namespace {

using platform::win32::KernelObject;
using platform::win32::RegistryKey;
using wincheck::Outcome;

// How long a helper process or the service manager may take for one step before the
// check gives up on it. Generous: the first processes of a new Wine prefix are slow.
constexpr DWORD stepLimitMilliseconds = 60000;

// Where the standard error of this process goes, when the caller has said so: under
// Wine that is where the debug channels write, which shows what reached the event log.
std::string wineTracePath;

std::string number(unsigned long long value) { return std::to_string(value); }

bool underWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string selfPath() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, length);
}

// --- helper processes -------------------------------------------------------------

// Starts this program again with `arguments`. `output`, when given, becomes the new
// process's standard output. Returns no handle when the process could not start.
KernelObject startSelf(const std::string& arguments, DWORD flags, HANDLE output = nullptr) {
  std::string commandLine = "\"" + selfPath() + "\" " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  if (output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, output != nullptr, flags,
                      nullptr, nullptr, &startup, &process)) {
    return KernelObject();
  }
  CloseHandle(process.hThread);
  return KernelObject(process.hProcess);
}

// Waits for the process to end and gives its exit code. A process still running after
// the step limit is ended (it is one this program started) and counts as a failure.
bool waitForExit(HANDLE process, DWORD& exitCode) {
  if (WaitForSingleObject(process, stepLimitMilliseconds) != WAIT_OBJECT_0) {
    TerminateProcess(process, 99);
    WaitForSingleObject(process, stepLimitMilliseconds);
    return false;
  }
  return GetExitCodeProcess(process, &exitCode) != FALSE;
}

// Runs this program with `arguments` to its end. Returns false (and says why in `out`)
// when it did not start or did not end in time.
bool runSelf(Outcome& out, const std::string& arguments, DWORD flags, DWORD& exitCode,
             HANDLE output = nullptr) {
  const KernelObject process = startSelf(arguments, flags, output);
  if (!out.expect(static_cast<bool>(process),
                  "could not start '" + arguments + "': error " + number(GetLastError()))) {
    return false;
  }
  return out.expect(waitForExit(process.get(), exitCode),
                    "'" + arguments + "' did not end within the step limit");
}

// Runs this program with `arguments` to its end, its standard output and error going
// to a file whose text lands in `output`.
bool runSelfForOutput(Outcome& out, const std::string& arguments, DWORD& exitCode,
                      std::string& output) {
  char folder[MAX_PATH];
  char file[MAX_PATH];
  if (!out.expect(GetTempPathA(MAX_PATH, folder) != 0 &&
                      GetTempFileNameA(folder, "vrn", 0, file) != 0,
                  "no temporary file")) {
    return false;
  }
  bool ran = false;
  {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const KernelObject written(CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out.expect(written.get() != INVALID_HANDLE_VALUE, "the output file cannot be opened")) {
      ran = runSelf(out, arguments, DETACHED_PROCESS, exitCode, written.get());
    }
  }
  std::ifstream in(file, std::ios::binary);
  output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  in.close();
  DeleteFileA(file);
  return ran;
}

// Turns the failure bits a helper process returned into the texts of `meanings`.
void expectNoBits(Outcome& out, const std::string& who, DWORD bits,
                  const std::vector<std::string>& meanings) {
  for (std::size_t bit = 0; bit < meanings.size(); ++bit) {
    if (bits & (1u << bit)) out.expect(false, who + ": " + meanings[bit]);
    bits &= ~(1u << bit);
  }
  out.expect(bits == 0, who + " ended with bits of no known meaning: " + number(bits));
}

// --- the registry as the record store sees it -------------------------------------

struct RawRecord {
  bool keyExists = false;
  bool valueExists = false;
  DWORD type = REG_NONE;
  std::string bytes;
};

std::string recordKeyPath(const std::string& name) { return "SOFTWARE\\VORN\\" + name; }

// Reads the record's key straight from the registry, in the given view (0: the
// process's own view).
RawRecord readRawRecord(const std::string& name, REGSAM view) {
  RawRecord record;
  RegistryKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordKeyPath(name).c_str(), 0, KEY_QUERY_VALUE | view,
                    key.receive()) != ERROR_SUCCESS) {
    return record;
  }
  record.keyExists = true;
  DWORD size = 0;
  if (RegQueryValueExA(key.get(), nullptr, nullptr, &record.type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return record;
  }
  record.bytes.resize(size);
  if (RegQueryValueExA(key.get(), nullptr, nullptr, &record.type,
                       reinterpret_cast<BYTE*>(&record.bytes[0]), &size) == ERROR_SUCCESS) {
    record.valueExists = true;
    record.bytes.resize(size);
  }
  return record;
}

// Writes a record the way another program (an installer, a build of the other bitness)
// would: REG_BINARY default value of the key, in the given view.
bool writeRawRecord(const std::string& name, const std::string& bytes, REGSAM view) {
  RegistryKey key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, recordKeyPath(name).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | view, nullptr, key.receive(),
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  return RegSetValueExA(key.get(), nullptr, 0, REG_BINARY,
                        reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

void deleteRawRecord(const std::string& name, REGSAM view) {
  RegDeleteKeyExA(HKEY_LOCAL_MACHINE, recordKeyPath(name).c_str(), view, 0);
}

// A state as a server start loads it from the registry: its settings and its leases.
struct Stored {
  explicit Stored(const char* storeBase)
      : data(storeBase, "", *store), leases(data.takeLoadedLeases().toVector()) {}
  bool save() { return data.saveState(leases); }

  std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data;
  std::vector<vorn::TokenLease> leases;
};

// The persisted members of two states that differ, by name.
std::vector<std::string> differences(const Stored& first, const Stored& second) {
  const Data& a = first.data;
  const Data& b = second.data;
  std::vector<std::string> found;
  auto compare = [&found](bool same, const char* what) {
    if (!same) found.push_back(what);
  };
  compare(a.tokenCount == b.tokenCount, "tokenCount");
  compare(a.dateValue == b.dateValue, "dateValue");
  compare(a.port == b.port, "port");
  compare(a.requiredAppVersion == b.requiredAppVersion, "requiredAppVersion");
  compare(a.listenAddress == b.listenAddress, "listenAddress");
  compare(first.leases.size() == second.leases.size(), "number of leases");
  for (std::size_t i = 0; i < first.leases.size() && i < second.leases.size(); ++i) {
    const vorn::TokenLease& x = first.leases[i];
    const vorn::TokenLease& y = second.leases[i];
    compare(x.tokenType == y.tokenType && x.leaseHours == y.leaseHours &&
                x.dayNumber == y.dayNumber && x.issuedAt == y.issuedAt &&
                x.expiresAt == y.expiresAt,
            "lease numbers");
    compare(x.tokenId == y.tokenId, "lease tokenId");
    compare(x.login == y.login, "lease login");
    compare(x.ip == y.ip, "lease ip");
    compare(x.computer == y.computer, "lease computer");
    compare(x.appVersion == y.appVersion, "lease appVersion");
  }
  return found;
}

struct RecordCase {
  const char* storeBase;
  void (*fill)(Stored&);
};

const RecordCase recordCases[] = {
    {"Platform Check Settings",
     [](Stored& stored) {
       Data& data = stored.data;
       data.tokenCount = 5;
       data.dateValue = 1700000000;
       data.port = 8123;
       data.requiredAppVersion = "7.1";
       data.listenAddress = "127.0.0.1";
     }},
    // The registry read ends a record at its first zero byte, so the zero in the login
    // survives only because the record escapes it; "|" and "%" must not split or
    // change a field either.
    {"Platform Check Escaped Texts",
     [](Stored& stored) {
       stored.data.tokenCount = 1;
       stored.data.port = 8124;
       stored.data.listenAddress = "any";
       stored.leases.emplace_back(4, 2, 1700000000, "T|%0", std::string("a|b\0c%7C%", 9),
                                  "10.1.2.3", 1700000100, 1700007300, "PC|%00", "100%|");
     }},
};

void recordsSaveAndLoad(Outcome& out) {
  for (const RecordCase& row : recordCases) {
    const std::string who = std::string("\"") + row.storeBase + "\"";
    Stored saved(row.storeBase);
    row.fill(saved);
    if (!out.expect(saved.save(), who + ": saveState returned false")) continue;

    const std::string& name = saved.data.storeName;
    const RawRecord raw = readRawRecord(name, 0);
    out.expect(raw.valueExists, who + ": no default value at HKLM\\" + recordKeyPath(name));
    out.expect(raw.type == REG_BINARY, who + ": the value's type is " + number(raw.type) +
                                           ", not REG_BINARY");
    out.expect(raw.bytes.find('\0') == std::string::npos,
               who + ": the stored record holds a zero byte, where a read would cut it");
    out.expect(saved.store->location(name, platform::RecordKind::state) ==
                   "HKEY_LOCAL_MACHINE\\" + recordKeyPath(name),
               who + ": the store names another place than the one written");

    const Stored loaded(row.storeBase);
    for (const std::string& member : differences(saved, loaded)) {
      out.expect(false, who + ": " + member + " differs after the load");
    }
    out.expect(saved.data.deleteState(), who + ": deleteState returned false");
  }
}

// The settings record is the value "settings" beside the record's default value, and
// goes with the key.
void settingsBesideTheRecord(Outcome& out) {
  Stored saved("Platform Check Settings Record");
  saved.data.port = 8127;
  out.expect(saved.data.settings.set("metrics-port", "9100"), "the setting was refused");
  if (!out.expect(saved.save() && saved.data.saveSettings(), "a save returned false")) return;

  RegistryKey key;
  std::string value;
  if (out.expect(RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordKeyPath(saved.data.storeName).c_str(), 0,
                               KEY_QUERY_VALUE, key.receive()) == ERROR_SUCCESS,
                 "the record's key cannot be opened")) {
    char buffer[256] = {};
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    out.expect(RegQueryValueExA(key.get(), "settings", nullptr, &type,
                                reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS,
               "no value \"settings\" beside the record");
    value.assign(buffer, size);
    key.reset();
  }
  out.expect(value == "VORN settings 1\nmetrics-port=9100\n", "the settings value holds: " + value);
  out.expect(Stored("Platform Check Settings Record").data.settings.value("metrics-port") == "9100",
             "the setting did not load back");
  out.expect(saved.data.deleteState(), "deleteState returned false");
  out.expect(!readRawRecord(saved.data.storeName, 0).keyExists, "the key outlived the delete");
}

// The journal of changes is a file under %ProgramData%\VORN; a new Data replays it after
// the record, and a delete takes it too.
void journalBesideTheRecord(Outcome& out) {
  Stored saved("Platform Check Journal");
  saved.data.tokenCount = 4;
  saved.leases.emplace_back(4, 2, 0, "A", "ann", "10.0.0.1", 1700000000, 1700007200, "", "");
  if (!out.expect(saved.save(), "saveState returned false")) return;
  const std::string path = saved.store->location(saved.data.storeName, platform::RecordKind::journal);
  out.expect(path.find("\\VORN\\platform_check_journal.journal") != std::string::npos,
             "the journal is at " + path);
  out.expect(GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES, "no journal file at " + path);
  const bool appended = saved.data.appendChanges(
      vorn::journal::grant(vorn::TokenLease(4, 2, 0, "B", "bob", "10.0.0.2", 1700000100, 1700007300, "", "")) +
      vorn::journal::renewal("A", 1700000000, 1700000900));
  out.expect(appended, "appendChanges returned false: " + saved.store->lastError());

  const Stored loaded("Platform Check Journal");
  out.expect(loaded.data.journalReplay().end == vorn::journal::End::complete &&
                 loaded.data.journalReplay().applied == 2,
             "the journal did not replay to its end");
  out.expect(loaded.leases.size() == 2 && loaded.leases[0].expiresAt == 1700000900 &&
                 loaded.leases[1].tokenId == "B",
             "the replayed leases are not the ones changed");
  out.expect(saved.data.deleteState(), "deleteState returned false");
  out.expect(GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES,
             "the journal outlived the delete");
}

void recordsDeleteAndMissing(Outcome& out) {
  Stored stored("Platform Check Delete");
  stored.data.port = 8125;
  if (!out.expect(stored.save(), "saveState returned false")) return;
  out.expect(stored.data.deleteState(), "deleteState of a saved record returned false");
  out.expect(!readRawRecord(stored.data.storeName, 0).keyExists, "the record's key is still there");
  out.expect(!Stored("Platform Check Delete").data.recordLoaded(),
             "a load after the delete found a record");
  out.expect(!stored.data.deleteState(), "a second deleteState returned true");

  Stored never("Platform Check Never Saved");
  out.expect(never.data.port == -1, "a state without record does not keep its initial port");
  out.expect(!never.data.recordLoaded(), "a missing record was loaded");
  out.expect(!never.data.deleteState(), "deleteState of a missing record returned true");
}

// A record that another writer put into one registry view. The 64-bit view is where a
// 64-bit program or an installer puts it; a build of either bitness must find it there
// and delete it (a 32-bit build through its second look, in the 64-bit view). A 64-bit
// build does not see the 32-bit view (WOW6432Node); that row shows that the two views
// are really apart here, so that the first row does not pass through a shared view.
void recordsInRegistryViews(Outcome& out) {
  const bool is32BitBuild = sizeof(void*) == 4;
  struct ViewCase {
    const char* storeBase;
    REGSAM view;
    const char* viewName;
    bool visible;
  } cases[] = {
      {"Platform Check 64-bit View", KEY_WOW64_64KEY, "64-bit view", true},
      {"Platform Check 32-bit View", KEY_WOW64_32KEY, "32-bit view", is32BitBuild},
  };

  // The record text, as this build writes it.
  Stored source("Platform Check View Source");
  source.data.port = 8126;
  source.data.listenAddress = "127.0.0.1";
  if (!out.expect(source.save(), "saveState of the source record returned false")) return;
  const std::string bytes = readRawRecord(source.data.storeName, 0).bytes;
  source.data.deleteState();

  for (const ViewCase& row : cases) {
    const std::string who = row.viewName;
    const std::string name = Stored(row.storeBase).data.storeName;  // no record yet
    if (!out.expect(writeRawRecord(name, bytes, row.view),
                    who + ": the record could not be written there")) {
      continue;
    }
    Stored probe(row.storeBase);
    out.expect(probe.data.recordLoaded() == row.visible,
               who + ": the record was " + (row.visible ? "not found" : "found"));
    out.expect((probe.data.port == 8126) == row.visible,
               who + ": the loaded port is " + std::to_string(probe.data.port));
    out.expect(probe.data.deleteState() == row.visible,
               who + ": deleteState returned " + (row.visible ? "false" : "true"));
    out.expect(readRawRecord(name, row.view).keyExists != row.visible,
               who + (row.visible ? ": the key is still there after the delete"
                                  : ": a record outside the build's views was deleted"));
    deleteRawRecord(name, row.view);
  }
}

// A damaged record is copied, with every byte the registry value holds (past a zero
// too), to a file beside the journal before the first save writes over it; a second
// save copies nothing more, and the copy outlives the key.
void damagedRecordCopiedBesideTheJournal(Outcome& out) {
  const std::string bytes = std::string("x|0|8128|2|5|1|A|3|u\0tail", 25);
  const std::string name = Stored("Platform Check Damaged").data.storeName;  // no record yet
  if (!out.expect(writeRawRecord(name, bytes, 0), "the damaged record could not be written")) {
    return;
  }
  Stored loaded("Platform Check Damaged");
  out.expect(!loaded.data.recordDamage().empty(), "the record was not found damaged");
  out.expect(loaded.data.readFailure().empty(),
             "the record was not read: " + loaded.data.readFailure());
  if (!out.expect(loaded.save(), "saveState returned false: " + loaded.store->lastError())) return;
  const std::string copy = loaded.data.damagedRecordCopy();
  const std::string journal = loaded.store->location(name, platform::RecordKind::journal);
  const std::string folder = journal.substr(0, journal.rfind('\\') + 1);
  out.expect(copy.rfind(folder + name + ".record.damaged-", 0) == 0, "the copy is at " + copy);
  out.expect(loaded.save(), "the second saveState returned false");
  out.expect(loaded.data.damagedRecordCopy() == copy, "the second save made another copy");
  out.expect(loaded.data.deleteState(), "deleteState returned false");

  std::string kept;
  {
    const platform::win32::File file(CreateFileA(copy.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                                 nullptr));
    char buffer[256];
    DWORD got = 0;
    while (file && ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      kept.append(buffer, got);
    }
  }
  out.expect(kept == bytes, "the copy holds " + number(kept.size()) + " bytes, not the record's");
  DeleteFileA(copy.c_str());
}

// --- who owns the server's objects ---------------------------------------------------

// An account that is neither SYSTEM nor an administrator nor the one the checks run as:
// an ordinary user who made a name of the server's before it did. Wine lets a program
// give an object any owner; on Windows only a privileged one may.
const char* const strangerSid = "S-1-5-21-1-2-3-1001";

// On Windows an administrator may name another owner only with the restore privilege
// turned on, which the checks do to plant the stranger's objects.
void allowAnyOwner() {
  KernelObject token;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token.receive()) &&
      LookupPrivilegeValueA(nullptr, "SeRestorePrivilege", &privileges.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
  }
}

// A security descriptor spelled in SDDL, freed when it goes.
platform::win32::LocalMemory descriptorOf(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                       &descriptor, nullptr);
  return platform::win32::LocalMemory(descriptor);
}

// The access list of an object in SDDL ("D:P(A;OICI;FA;;;SY)..."); empty when it cannot
// be read.
std::string accessListOf(HANDLE object, SE_OBJECT_TYPE type) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return std::string();
  }
  const platform::win32::LocalMemory held(descriptor);
  char* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return std::string();
  }
  const std::string list = text;
  LocalFree(text);
  return list;
}

// Whether `list` holds exactly the entries of `expected` and inherits nothing from above
// (P). The system may add that the list was passed on to what the object holds (AI).
bool isProtectedList(const std::string& list, const char* expected) {
  const platform::win32::LocalMemory wanted = descriptorOf(expected);
  char* text = nullptr;
  if (!wanted || !ConvertSecurityDescriptorToStringSecurityDescriptorA(
                     wanted.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return false;
  }
  const std::string spelled = text;
  LocalFree(text);
  const std::size_t entries = list.find('(');
  const std::string flags = list.substr(0, entries);
  return list.rfind("D:", 0) == 0 && flags.find('P') != std::string::npos &&
         entries != std::string::npos && list.substr(entries) == spelled.substr(spelled.find('('));
}

std::string scratchFolder(const std::string& what) {
  char temporary[MAX_PATH];
  GetTempPathA(MAX_PATH, temporary);
  return std::string(temporary) + "vorn-check-" + what + "-" + number(GetCurrentProcessId());
}

// %ProgramData% pointed at a scratch folder while the object lives, so that the store's
// folder (%ProgramData%\VORN) is one the check controls; the scratch folder is removed
// with the names the store may have left in it.
class ScratchProgramData {
 public:
  // `given`: a folder that holds a VORN folder already, used instead of a new one.
  explicit ScratchProgramData(const std::string& what, const std::string& given = "")
      : root_(given.empty() ? scratchFolder(what) : given) {
    previousLength_ = GetEnvironmentVariableA("ProgramData", previous_, sizeof previous_);
    CreateDirectoryA(root_.c_str(), nullptr);
    CreateDirectoryA(elsewhere().c_str(), nullptr);
    SetEnvironmentVariableA("ProgramData", root_.c_str());
  }
  ~ScratchProgramData() {
    SetEnvironmentVariableA("ProgramData", previousLength_ > 0 && previousLength_ < sizeof previous_
                                               ? previous_
                                               : nullptr);
    for (const std::string& folder : {folder(), elsewhere()}) {
      for (const char* file : {"\\" "platform_check_folder.journal",
                               "\\" "platform_check_folder.journal.tmp"}) {
        DeleteFileA((folder + file).c_str());
      }
    }
    if (!RemoveDirectoryA(folder().c_str())) DeleteFileA(folder().c_str());
    RemoveDirectoryA(elsewhere().c_str());
    RemoveDirectoryA(root_.c_str());
  }
  // Where the store keeps its journal, and another folder beside it.
  std::string folder() const { return root_ + "\\VORN"; }
  std::string elsewhere() const { return root_ + "\\elsewhere"; }

 private:
  const std::string root_;
  char previous_[MAX_PATH] = {};
  DWORD previousLength_ = 0;
};

bool makeFolderWith(const std::string& path, const std::string& sddl) {
  const platform::win32::LocalMemory descriptor = descriptorOf(sddl);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  return descriptor && CreateDirectoryA(path.c_str(), &attributes) != FALSE;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  const platform::win32::File file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file && WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                           nullptr) &&
         written == bytes.size();
}

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Where --planted-programdata= made what a program under Wine cannot make itself, each a
// stand-in for %ProgramData% holding a VORN: in `foreign`, a folder that another user of
// the machine owns (Wine takes a file's owner from its Unix file, and ignores the one a
// program gives); in `linked`, a Unix link to `linked\elsewhere`, which Wine shows as a
// reparse point (its FSCTL_SET_REPARSE_POINT makes no junction). Empty when not given.
std::string plantedProgramData;

// plantedProgramData's stand-in `what` when it holds a VORN; empty otherwise.
std::string planted(const char* what) {
  const std::string root = plantedProgramData + "\\" + what;
  const bool there = !plantedProgramData.empty() &&
                     GetFileAttributesA((root + "\\VORN").c_str()) != INVALID_FILE_ATTRIBUTES;
  return there ? root : std::string();
}

struct FolderCase {
  const char* name;
  // The owner and access list of the folder there before the store comes, in SDDL;
  // null: no folder; "file": a file of that name; "foreign": the folder of
  // --foreign-programdata when given, else one made with a stranger as its owner.
  const char* before;
  // Empty: the store uses the folder; otherwise what its refusal says.
  std::string refusal;
};

// What the store does with %ProgramData%\VORN as it finds it: makes it, or secures one
// that SYSTEM or the Administrators own, or refuses it without reading or writing in it.
void journalFolderOwnership(Outcome& out) {
  const FolderCase cases[] = {
      {"no folder yet", nullptr, ""},
      {"the Administrators' folder with an access list open to everyone",
       "O:BAD:(A;OICI;FA;;;WD)", ""},
      {"a folder another user made first, with a journal of theirs", "foreign",
       " belongs to "},
      {"a file where the folder should be", "file", " is not a folder"},
  };
  const std::string name = "platform_check_folder";
  const std::string journal = "journal bytes of the server\n";
  const std::string forged = "forged by somebody else\n";
  std::string unplanted;
  for (const FolderCase& c : cases) {
    const std::string who = std::string(c.name) + ": ";
    const std::string before = c.before != nullptr ? c.before : "";
    const bool foreign = before == "foreign" && !planted("foreign").empty();
    const ScratchProgramData programData("folder", foreign ? planted("foreign") : "");
    const std::string folder = programData.folder();
    bool planted = true;
    if (before == "file") {
      planted = writeFile(folder, "not a folder");
    } else if (!before.empty()) {
      planted = (foreign || makeFolderWith(folder, before == "foreign"
                                                       ? std::string("O:") + strangerSid +
                                                             "D:(A;OICI;FA;;;WD)"
                                                       : before)) &&
                writeFile(folder + "\\" + name + ".journal", forged);
    }
    if (!out.expect(planted, who + "what was there before cannot be made")) continue;
    if (before == "foreign") {
      // Wine gives a folder the owner of its Unix file whatever owner a program asks for.
      const platform::win32::File handle(CreateFileA(folder.c_str(), READ_CONTROL, FILE_SHARE_READ,
                                                     nullptr, OPEN_EXISTING,
                                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (platform::win32::ownerOf(handle.get(), SE_FILE_OBJECT).trusted) {
        unplanted = c.name;
        continue;
      }
    }

    const auto store = platform::openSystemRecordStore();
    std::string read;
    const platform::ReadOutcome readOutcome = store->read(name, platform::RecordKind::journal, read);
    const bool written = store->write(name, platform::RecordKind::journal, journal);
    if (c.refusal.empty()) {
      out.expect(written, who + "the journal was not written: " + store->lastError());
      out.expect(readOutcome != platform::ReadOutcome::unreadable,
                 who + "the journal was not read: " + store->lastError());
      // Wine keeps no access list of a file beyond its Unix mode bits.
      if (underWine()) continue;
      const platform::win32::File handle(CreateFileA(folder.c_str(), READ_CONTROL, FILE_SHARE_READ,
                                                     nullptr, OPEN_EXISTING,
                                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      const std::string list = accessListOf(handle.get(), SE_FILE_OBJECT);
      out.expect(isProtectedList(list, platform::win32::adminsOnlyFolderAccess),
                 who + "the folder's access list is " + list + ", not " +
                     platform::win32::adminsOnlyFolderAccess);
      continue;
    }
    out.expect(readOutcome == platform::ReadOutcome::unreadable,
               who + "the journal in it was read (" + read + ")");
    out.expect(!written, who + "the journal was written into it");
    // Nor is a record written that the journal refused would have to follow.
    out.expect(!store->write(name, platform::RecordKind::state, "1|0|8132|0"),
               who + "the state record was written");
    out.expect(!readRawRecord(name, 0).keyExists, who + "the record's key was made");
    deleteRawRecord(name, 0);
    out.expect(store->lastError().find(folder + c.refusal) != std::string::npos,
               who + "the refusal says: " + store->lastError());
    std::ifstream in(folder + "\\" + name + ".journal", std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.expect(before == "file" || kept == forged, who + "the journal there was changed to: " + kept);
  }
  if (!unplanted.empty() && out.failures().empty()) {
    out.skip("\"" + unplanted + "\" cannot be made here: Wine gives a folder the owner of its " +
             "Unix file (make check-wine makes one when run as root)");
  }
}

// A junction, made as any user may make one, that leads the store's folder elsewhere.
// Its layout is the mount point form of the system's reparse data: the tag, the length
// of what follows, then the two names (the target in the system's own spelling, and as
// shown to people) with the offsets and lengths in bytes of each.
bool makeJunction(const std::string& junction, const std::string& target) {
  if (!CreateDirectoryA(junction.c_str(), nullptr)) return false;
  const std::wstring shown(target.begin(), target.end());
  const std::wstring substitute = L"\\??\\" + shown;
  const WORD substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD shownBytes = static_cast<WORD>(shown.size() * sizeof(wchar_t));
  std::vector<BYTE> data(8 + 8 + substituteBytes + 2 + shownBytes + 2, 0);
  auto put16 = [&data](std::size_t at, WORD value) { std::memcpy(&data[at], &value, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&data[0], &tag, 4);
  put16(4, static_cast<WORD>(data.size() - 8));
  put16(8, 0);
  put16(10, substituteBytes);
  put16(12, static_cast<WORD>(substituteBytes + 2));
  put16(14, shownBytes);
  std::memcpy(&data[16], substitute.data(), substituteBytes);
  std::memcpy(&data[16 + substituteBytes + 2], shown.data(), shownBytes);
  const platform::win32::File handle(CreateFileA(
      junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD returned = 0;
  const bool made = handle && DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, data.data(),
                                              static_cast<DWORD>(data.size()), nullptr, 0,
                                              &returned, nullptr);
  return made && (GetFileAttributesA(junction.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction, or under Wine a Unix link, in the folder's place.
void journalFolderJunction(Outcome& out) {
  const ScratchProgramData programData("junction", planted("linked"));
  if (planted("linked").empty() && !makeJunction(programData.folder(), programData.elsewhere())) {
    out.skip("no junction can be made here (error " + number(GetLastError()) + ")");
    return;
  }
  const std::string name = "platform_check_folder";
  const auto store = platform::openSystemRecordStore();
  out.expect(!store->write(name, platform::RecordKind::journal, "journal bytes\n"),
             "the journal was written through the junction");
  out.expect(store->lastError().find(programData.folder() + " is a junction") != std::string::npos,
             "the refusal says: " + store->lastError());
  out.expect(!exists(programData.elsewhere() + "\\" + name + ".journal"),
             "a journal landed where the junction leads");
}

// The record's key lets only SYSTEM and the Administrators in: a new one from its
// making, one that an older version made with the default access list from the next
// save on.
void recordKeyAccess(Outcome& out) {
  struct KeyCase {
    const char* storeBase;
    bool older;
  } cases[] = {{"Platform Check Key New", false}, {"Platform Check Key Older", true}};
  for (const KeyCase& c : cases) {
    const std::string who = std::string(c.storeBase) + ": ";
    Stored stored(c.storeBase);
    const std::string path = recordKeyPath(stored.data.storeName);
    if (c.older) {
      RegistryKey made;
      if (!out.expect(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                      made.receive(), nullptr) == ERROR_SUCCESS,
                      who + "the older key cannot be made")) {
        continue;
      }
    }
    stored.data.port = 8131;
    if (!out.expect(stored.save(), who + "saveState returned false: " + stored.store->lastError())) {
      continue;
    }
    RegistryKey key;
    std::string list;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL, key.receive()) ==
        ERROR_SUCCESS) {
      list = accessListOf(key.get(), SE_REGISTRY_KEY);
    }
    out.expect(isProtectedList(list, platform::win32::adminsOnlyKeyAccess),
               who + "the key's access list is " + list + ", not " +
                   platform::win32::adminsOnlyKeyAccess);
    stored.data.deleteState();
  }
}

// --- the instance marker -----------------------------------------------------------

int holdMarkerRole(int argc, char** argv) {
  if (argc < 4) return 3;
  const bool answer = isAlreadyRunning().outcome != platform::MarkerClaim::Outcome::claimed;
  const KernelObject ready(OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]));
  const KernelObject release(OpenEventA(SYNCHRONIZE, FALSE, argv[3]));
  if (!ready || !release) return 3;
  SetEvent(ready.get());
  // The marker is held until the checking process releases this one.
  if (WaitForSingleObject(release.get(), stepLimitMilliseconds) != WAIT_OBJECT_0) return 4;
  return answer ? 1 : 0;
}

// 0: claimed, 1: another process holds it, 2: that could not be told (why, on standard
// output).
int claimMarkerRole(int, char**) {
  const platform::MarkerClaim claim = isAlreadyRunning();
  switch (claim.outcome) {
    case platform::MarkerClaim::Outcome::claimed: return 0;
    case platform::MarkerClaim::Outcome::held: return 1;
    case platform::MarkerClaim::Outcome::failed: break;
  }
  std::cout << claim.error << std::flush;
  return 2;
}

void instanceMarker(Outcome& out) {
  const std::string suffix = number(GetCurrentProcessId());
  const std::string readyName = "Local\\VornCheckMarkerReady" + suffix;
  const std::string releaseName = "Local\\VornCheckMarkerRelease" + suffix;
  const KernelObject ready(CreateEventA(nullptr, TRUE, FALSE, readyName.c_str()));
  const KernelObject release(CreateEventA(nullptr, TRUE, FALSE, releaseName.c_str()));
  if (!out.expect(ready && release, "the coordination events could not be created")) return;

  const KernelObject holder = startSelf("hold-marker " + readyName + " " + releaseName, 0);
  if (!out.expect(static_cast<bool>(holder), "the first process could not start")) return;
  const HANDLE waits[] = {ready.get(), holder.get()};
  if (WaitForMultipleObjects(2, waits, FALSE, stepLimitMilliseconds) != WAIT_OBJECT_0) {
    TerminateProcess(holder.get(), 99);
    out.expect(false, "the first process ended or hung before claiming the marker");
    return;
  }

  DWORD second = 0;
  if (runSelf(out, "claim-marker", 0, second)) {
    out.expect(second == 1,
               second == 2 ? "isAlreadyRunning could not tell in a second process"
                           : "isAlreadyRunning was false in a second process while the first ran");
  }
  {
    // The name every session of the machine shares. This handle keeps the mutex alive,
    // so it is closed before the holder is released.
    const std::string name = std::string("Global\\") + serviceName;
    const KernelObject named(OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()));
    out.expect(static_cast<bool>(named), "no mutex " + name + " while the first process ran");
  }

  SetEvent(release.get());
  DWORD first = 0;
  if (out.expect(waitForExit(holder.get(), first), "the first process did not end when released")) {
    out.expect(first == 0, first == 1 ? "isAlreadyRunning was true in the first process"
                                      : "the first process failed with code " + number(first));
  }

  DWORD third = 0;
  if (runSelf(out, "claim-marker", 0, third)) {
    out.expect(third == 0, "isAlreadyRunning did not claim the marker after the holder had ended");
  }
}

// A mutex of the marker's name counts as a running server only when SYSTEM or the
// Administrators own it; one that an ordinary user made first is named as such.
void instanceMarkerOwner(Outcome& out) {
  struct OwnerCase {
    const char* name;
    const char* access;  // the owner and access list of the mutex there, in SDDL
    DWORD claim;         // as claim-marker answers
    std::string says;    // what its error then says
  } cases[] = {
      {"the Administrators' mutex", "O:BAD:(A;;GA;;;WD)", 1, ""},
      {"a mutex an ordinary user made", "O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", 2,
       std::string("was made by ") + strangerSid + ", neither SYSTEM nor an administrator"},
      {"a mutex an ordinary user made that nobody else may open", "O:S-1-5-21-1-2-3-1001D:", 2,
       "OpenMutexA Global\\"},
  };
  const std::string name = std::string("Global\\") + serviceName;
  for (const OwnerCase& c : cases) {
    const std::string who = std::string(c.name) + ": ";
    const platform::win32::LocalMemory descriptor = descriptorOf(c.access);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    const KernelObject planted(CreateMutexA(&attributes, FALSE, name.c_str()));
    if (!out.expect(planted && GetLastError() != ERROR_ALREADY_EXISTS,
                    who + "the mutex cannot be made, or one is there already")) {
      continue;
    }
    DWORD claim = 0;
    std::string said;
    if (!runSelfForOutput(out, "claim-marker", claim, said)) continue;
    out.expect(claim == c.claim, who + "claim-marker answered " + number(claim) + ", not " +
                                     number(c.claim) + " (" + said + ")");
    out.expect(said.find(c.says) != std::string::npos, who + "the claim says: " + said);
  }
}

// --- the event log ---------------------------------------------------------------------

void eventSourceRegistration(Outcome& out) {
  const std::string messageFile = selfPath();
  if (!out.expect(registerEventSource(messageFile), "registerEventSource returned false")) return;

  const std::string path =
      std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + serviceName;
  RegistryKey key;
  if (!out.expect(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE,
                                key.receive()) == ERROR_SUCCESS,
                  "HKLM\\" + path + " cannot be opened")) {
    return;
  }

  DWORD type = 0;
  DWORD types = 0;
  DWORD size = sizeof(types);
  const bool typesRead = RegQueryValueExA(key.get(), "TypesSupported", nullptr, &type,
                                          reinterpret_cast<BYTE*>(&types), &size) == ERROR_SUCCESS;
  out.expect(typesRead && type == REG_DWORD && types == 7,
             "TypesSupported is not the REG_DWORD 7 (type " + number(type) + ", value " +
                 number(types) + ")");

  char file[MAX_PATH + 1] = {};
  size = MAX_PATH;
  const bool fileRead = RegQueryValueExA(key.get(), "EventMessageFile", nullptr, &type,
                                         reinterpret_cast<BYTE*>(file), &size) == ERROR_SUCCESS;
  out.expect(fileRead && type == REG_EXPAND_SZ,
             "EventMessageFile is not a REG_EXPAND_SZ (type " + number(type) + ")");
  out.expect(fileRead && messageFile == file,
             "EventMessageFile is \"" + std::string(file) + "\", not \"" + messageFile + "\"");
}

struct EventCase {
  platform::EventType type;
  const char* name;
  const char* wineType;     // the type as Wine's ReportEventA trace prints it
  const char* traceClass;   // the debug class under which Wine's ReportEventW prints the text
};

const EventCase eventCases[] = {
    {platform::EventType::error, "error", "0x0001", "err"},
    {platform::EventType::warning, "warning", "0x0002", "warn"},
    {platform::EventType::information, "information", "0x0004", "trace"},
};

// No printf formatting may happen on the way: "%s" and "%1" arrive as they are.
std::string eventMessage(const EventCase& row, const std::string& tag) {
  return "platform check " + tag + " " + row.name + " entry, 100% plain: %s %1";
}

int reportEventsRole(int argc, char** argv) {
  if (argc < 3) return 0x80;
  DWORD failed = 0;
  for (std::size_t i = 0; i < sizeof(eventCases) / sizeof(eventCases[0]); ++i) {
    const EventCase& row = eventCases[i];
    if (!platform::reportEvent(serviceName, row.type, eventMessage(row, argv[2]))) failed |= 1u << i;
  }
  return static_cast<int>(failed);
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Wine's event log keeps nothing: its ReportEventA prints the call (handle, type,
// category, event id) on the "advapi" channel and ReportEventW prints each text on the
// "eventlog" channel, under a class that follows the type. A helper process with those
// channels on makes the entries; its trace shows what reached the API.
void eventLogEntries(Outcome& out) {
  const std::string tag = number(GetCurrentProcessId());
  const bool traced = !wineTracePath.empty();
  // The helper process takes the channel settings from the environment it inherits.
  char previous[256] = {};
  const DWORD previousLength = GetEnvironmentVariableA("WINEDEBUG", previous, sizeof(previous));
  if (traced) SetEnvironmentVariableA("WINEDEBUG", "-all,fixme+advapi,+eventlog");
  DWORD failed = 0;
  const bool ran = runSelf(out, "report-events " + tag, 0, failed);
  if (traced) {
    SetEnvironmentVariableA("WINEDEBUG",
                            previousLength > 0 && previousLength < sizeof(previous) ? previous : nullptr);
  }
  if (!ran) return;
  std::vector<std::string> meanings;
  for (const EventCase& row : eventCases) {
    meanings.push_back(std::string("reportEvent returned false for the ") + row.name + " entry");
  }
  expectNoBits(out, "the reporting process", failed, meanings);
  if (!traced) {
    if (out.failures().empty()) out.skip("reportEvent returned true; no Wine trace to read the entries in");
    return;
  }

  const std::vector<std::string> trace = readLines(wineTracePath);
  for (const EventCase& row : eventCases) {
    const std::string text = std::string(":") + row.traceClass + ":eventlog:ReportEventW L\"" +
                             eventMessage(row, tag) + "\"";
    std::size_t at = 0;
    while (at < trace.size() && trace[at].find(text) == std::string::npos) ++at;
    if (!out.expect(at < trace.size(), std::string("the ") + row.name + " entry's text did not reach " +
                                           "ReportEventW as " + row.traceClass + " (expected a line with " +
                                           text + ")")) {
      continue;
    }
    // The call that carried this text is the nearest ReportEventA line before it.
    std::size_t call = at;
    while (call > 0 && trace[call - 1].find("ReportEventA (") == std::string::npos) --call;
    const std::string expected = std::string(",") + row.wineType + ",0x0000,0xc0020100,";
    out.expect(call > 0 && trace[call - 1].find(expected) != std::string::npos,
               std::string("the ") + row.name + " entry's call is not of type " + row.wineType +
                   " with event id 0xc0020100: " + (call > 0 ? trace[call - 1] : "no call line"));
  }
}

// --- the console -------------------------------------------------------------------

const char* const consoleTitle = "VORN platform check";

// Runs in a process of its own console (made without a window).
int consoleColoursRole(int, char**) {
  const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info)) return 1;
  DWORD failed = 0;

  platform::setConsoleTitle(consoleTitle);
  char title[64] = {};
  GetConsoleTitleA(title, sizeof(title));
  if (std::strcmp(title, consoleTitle) != 0) failed |= 2;

  // std::cout may still hold text when the colour changes; each text must keep the
  // colour it was written in.
  const COORD start = info.dwCursorPosition;
  platform::setConsoleColour(15);
  std::cout << "AB";
  platform::setConsoleColour(12);
  std::cout << "CD";
  platform::setConsoleColour(15);
  std::cout << "EF" << std::flush;

  WORD attributes[6] = {};
  char characters[7] = {};
  DWORD read = 0;
  ReadConsoleOutputAttribute(console, attributes, 6, start, &read);
  ReadConsoleOutputCharacterA(console, characters, 6, start, &read);
  if (std::strcmp(characters, "ABCDEF") != 0) failed |= 4;
  const WORD expected[6] = {15, 15, 12, 12, 15, 15};
  if (std::memcmp(attributes, expected, sizeof(expected)) != 0) failed |= 8;
  if (!GetConsoleScreenBufferInfo(console, &info) || info.wAttributes != 15) failed |= 16;
  return static_cast<int>(failed);
}

// Runs without any console, its standard output a file.
int plainOutputRole(int, char**) {
  platform::setConsoleTitle(consoleTitle);
  std::cout << "one";
  platform::setConsoleColour(12);
  std::cout << "two";
  platform::setConsoleColour(15);
  std::cout << "three" << std::flush;
  return 0;
}

void consoleColoursAndTitle(Outcome& out) {
  DWORD failed = 0;
  if (!runSelf(out, "console-colours", CREATE_NO_WINDOW, failed)) return;
  expectNoBits(out, "in a console", failed,
               {"the process has no console", "the console title is not the one set",
                "the text written is not on the screen",
                "the colours of the text on the screen are not 15 15 12 12 15 15",
                "the colour is not the normal one at the end"});
}

void consoleCallsWithoutConsole(Outcome& out) {
  char folder[MAX_PATH];
  char file[MAX_PATH];
  if (!out.expect(GetTempPathA(MAX_PATH, folder) != 0 &&
                      GetTempFileNameA(folder, "vrn", 0, file) != 0,
                  "no temporary file")) {
    return;
  }
  {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE opened = CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!out.expect(opened != INVALID_HANDLE_VALUE, "the output file cannot be opened")) return;
    const KernelObject output(opened);
    DWORD code = 0;
    if (runSelf(out, "plain-output", DETACHED_PROCESS, code, output.get())) {
      out.expect(code == 0, "the process without a console failed with code " + number(code));
    }
  }
  std::ifstream in(file, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  DeleteFileA(file);
  out.expect(written == "onetwothree",
             "the colour and title calls changed the redirected output: \"" + written + "\"");
}

// --- console stop requests -----------------------------------------------------------

// Runs in a process of its own console, which it sends Ctrl+C itself.
int stopRequestRole(int, char**) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 1;
  platform::catchStopRequests();
  std::thread operatorPress([] {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) ExitProcess(2);
  });
  platform::waitForStopRequest();
  operatorPress.join();
  return 0;
}

void consoleStopRequest(Outcome& out) {
  DWORD code = 0;
  if (!runSelf(out, "stop-request", CREATE_NO_WINDOW, code)) return;
  expectNoBits(out, "the waiting process", code, {"had no console", "could not send Ctrl+C"});
}

// --- the TCP probe -----------------------------------------------------------------

struct SocketCloser {
  SOCKET socket;
  ~SocketCloser() {
    if (socket != INVALID_SOCKET) closesocket(socket);
  }
};

void tcpProbe(Outcome& out) {
  WSADATA winsock;
  if (!out.expect(WSAStartup(MAKEWORD(2, 2), &winsock) == 0, "Winsock did not start")) return;
  int port = 0;
  {
    SocketCloser listener{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    if (!out.expect(listener.socket != INVALID_SOCKET &&
                        bind(listener.socket, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                        listen(listener.socket, 4) == 0 &&
                        getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &size) == 0,
                    "no listening socket on 127.0.0.1")) {
      WSACleanup();
      return;
    }
    port = ntohs(address.sin_port);

    struct ProbeCase {
      int port;
      const char* address;
      bool answering;
      const char* what;
    } cases[] = {
        {port, "127.0.0.1", true, "the listening port"},
        {port + 0x10000, "127.0.0.1", true, "the listening port above 16 bits"},
        {port, "any", false, "a text that is not a dotted address"},
        {port, "localhost", false, "a host name"},
    };
    for (const ProbeCase& row : cases) {
      out.expect(platform::isTcpPortAnswering(row.port, row.address) == row.answering,
                 std::string(row.what) + (row.answering ? " does not answer" : " answers"));
    }
  }
  out.expect(!platform::isTcpPortAnswering(port, "127.0.0.1"), "a closed port answers");
  WSACleanup();
}

// --- the administrator's channel -------------------------------------------------------

using Milliseconds = std::chrono::milliseconds;

// Names of this run's own, so that a server on the machine is never disturbed.
const char* const adminCheckServer = "VornPlatformCheck";
std::string adminCheckRecord(const char* what) {
  return std::string("admin_") + what + "_" + number(GetCurrentProcessId());
}

// Reads up to and including the next line end, each read waiting at most the step
// limit. Returns what came, without the line end once it came.
std::string readLine(platform::AdminConnection& connection) {
  std::string line;
  char buffer[256];
  for (;;) {
    const long got = connection.read(buffer, sizeof buffer, Milliseconds(stepLimitMilliseconds));
    if (got <= 0) return line;
    line.append(buffer, static_cast<std::size_t>(got));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      return line;
    }
  }
}

// accept() run on a thread of its own. Leaving the scope closes the listener first, so
// that a check which gave up on the thread still ends it.
class AcceptingThread {
 public:
  explicit AcceptingThread(platform::AdminListener& listener)
      : listener_(listener), done_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this] {
      connection = listener_.accept();
      SetEvent(done_.get());
    });
  }
  ~AcceptingThread() {
    if (!ended(0)) listener_.close();
    thread_.join();
  }
  // Whether accept() has returned within `milliseconds`.
  bool ended(DWORD milliseconds) {
    return WaitForSingleObject(done_.get(), milliseconds) == WAIT_OBJECT_0;
  }

  // What accept() returned; read only once ended() said so.
  std::unique_ptr<platform::AdminConnection> connection;

 private:
  platform::AdminListener& listener_;
  const KernelObject done_;
  std::thread thread_;
};

// Connects to the check's channel, noting in `out` when that failed.
std::unique_ptr<platform::AdminConnection> connectForCheck(Outcome& out, const std::string& record,
                                                           const std::string& who) {
  bool refused = false;
  std::string error;
  auto client = platform::connectToAdmin(adminCheckServer, record, refused, error);
  out.expect(client != nullptr,
             who + " could not connect (refused " + number(refused) + "): " + error);
  return client;
}

// One request line from the client and the server's reply; then silence on both sides
// reads as "nothing came", and the client's end as 0 on the server's side.
void adminChannelExchange(Outcome& out) {
  const std::string record = adminCheckRecord("exchange");
  std::string error;
  const auto listener = platform::listenForAdmin(adminCheckServer, record, error);
  if (!out.expect(listener != nullptr, "listenForAdmin failed: " + error)) return;
  const std::string expectedLocation =
      std::string("\\\\.\\pipe\\") + adminCheckServer + "-" + record + "-admin";
  out.expect(listener->location() == expectedLocation,
             "the listener is at " + listener->location() + ", not " + expectedLocation);

  AcceptingThread accepting(*listener);
  auto client = connectForCheck(out, record, "the client");
  if (!client) return;
  if (!out.expect(accepting.ended(stepLimitMilliseconds) && accepting.connection != nullptr,
                  "accept() did not return the connected client")) {
    return;
  }
  platform::AdminConnection& server = *accepting.connection;
  out.expect(server.admitted(), "the accepted client is not admitted");
  char user[256] = {};
  DWORD userLength = sizeof user;
  GetUserNameA(user, &userLength);
  const std::string peer = server.peer();
  out.expect(peer.find("pid " + number(GetCurrentProcessId())) != std::string::npos,
             "peer() does not name this process's id: " + peer);
  out.expect(peer.find(std::string("\\") + user + ",") != std::string::npos,
             std::string("peer() does not name the user ") + user + ": " + peer);

  const std::string request = "{\"command\":\"show\",\"text\":\"100% | \\u0000\"}";
  out.expect(client->write(request + "\n", Milliseconds(stepLimitMilliseconds)),
             "the client's write failed");
  const std::string received = readLine(server);
  out.expect(received == request, "the server read \"" + received + "\"");
  const std::string reply = "{\"ok\":true}";
  out.expect(server.write(reply + "\n", Milliseconds(stepLimitMilliseconds)),
             "the server's write failed");
  const std::string answered = readLine(*client);
  out.expect(answered == reply, "the client read \"" + answered + "\"");

  char buffer[16];
  out.expect(server.read(buffer, sizeof buffer, Milliseconds(100)) == -1,
             "a server read with nothing sent did not return -1");
  out.expect(client->read(buffer, sizeof buffer, Milliseconds(100)) == -1,
             "a client read with nothing sent did not return -1");
  client.reset();
  out.expect(server.read(buffer, sizeof buffer, Milliseconds(stepLimitMilliseconds)) == 0,
             "a read after the client had gone did not return 0");
}

// A write that the peer does not read ends after its wait, as a failure.
void adminChannelUnreadWrite(Outcome& out) {
  const std::string record = adminCheckRecord("unread");
  std::string error;
  const auto listener = platform::listenForAdmin(adminCheckServer, record, error);
  if (!out.expect(listener != nullptr, "listenForAdmin failed: " + error)) return;
  auto client = connectForCheck(out, record, "the client");
  if (!client) return;
  const auto server = listener->accept();
  if (!out.expect(server != nullptr, "accept() did not return the connected client")) return;
  // Far more than the pipe's buffers hold.
  const std::string flood(8 * 1024 * 1024, 'x');
  out.expect(!client->write(flood, Milliseconds(200)),
             "the client's write of 8 MiB that nobody read succeeded");
  out.expect(!server->write(flood, Milliseconds(200)),
             "the server's write of 8 MiB that nobody read succeeded");
}

// Clients connected at the same time each keep their own conversation, also one that
// found every instance taken and waited for the next.
void adminChannelSeveralClients(Outcome& out) {
  const std::string record = adminCheckRecord("several");
  std::string error;
  const auto listener = platform::listenForAdmin(adminCheckServer, record, error);
  if (!out.expect(listener != nullptr, "listenForAdmin failed: " + error)) return;

  auto first = connectForCheck(out, record, "the first client");
  std::unique_ptr<platform::AdminConnection> second;
  std::string secondError = "no answer";
  bool secondRefused = false;
  std::thread connecting([&] {
    second = platform::connectToAdmin(adminCheckServer, record, secondRefused, secondError);
  });
  auto firstServer = listener->accept();
  auto secondServer = listener->accept();
  connecting.join();
  if (!out.expect(first && second && firstServer && secondServer,
                  "two clients were not both connected and accepted (second client: " +
                      secondError + ")")) {
    return;
  }
  const Milliseconds wait(stepLimitMilliseconds);
  out.expect(second->write("from the second\n", wait) && first->write("from the first\n", wait),
             "a client's write failed");
  out.expect(readLine(*firstServer) == "from the first", "the first connection read another line");
  out.expect(readLine(*secondServer) == "from the second",
             "the second connection read another line");
  out.expect(
      secondServer->write("to the second\n", wait) && firstServer->write("to the first\n", wait),
      "a server's write failed");
  out.expect(readLine(*first) == "to the first", "the first client read another line");
  out.expect(readLine(*second) == "to the second", "the second client read another line");
}

// close() from another thread ends a waiting accept() and every later one, and the
// channel's name goes with it.
void adminChannelCloseEndsAccept(Outcome& out) {
  const std::string record = adminCheckRecord("close");
  std::string error;
  const auto listener = platform::listenForAdmin(adminCheckServer, record, error);
  if (!out.expect(listener != nullptr, "listenForAdmin failed: " + error)) return;
  {
    AcceptingThread accepting(*listener);
    // Also gives accept() the time to wait; had it not begun yet, close() must end it
    // all the same.
    out.expect(!accepting.ended(500), "accept() returned before any client came or close()");
    listener->close();
    if (out.expect(accepting.ended(stepLimitMilliseconds),
                   "close() did not end the waiting accept()")) {
      out.expect(accepting.connection == nullptr,
                 "accept() ended by close() returned a connection");
    }
  }
  out.expect(listener->accept() == nullptr, "an accept() after close() returned a connection");
  bool refused = true;
  const auto client = platform::connectToAdmin(adminCheckServer, record, refused, error);
  out.expect(client == nullptr && !refused,
             "after close() a client still found the channel (refused " + number(refused) + ")");
}

// While a listener is open, nobody else may open the channel of the same names; the
// channels of other records are others. Once it has gone, the names are free again.
void adminChannelNameTaken(Outcome& out) {
  const std::string record = adminCheckRecord("taken");
  std::string error;
  auto listener = platform::listenForAdmin(adminCheckServer, record, error);
  if (!out.expect(listener != nullptr, "listenForAdmin failed: " + error)) return;

  std::string secondError;
  auto second = platform::listenForAdmin(adminCheckServer, record, secondError);
  if (underWine()) {
    // Wine's CreateNamedPipeW ignores FILE_FLAG_FIRST_PIPE_INSTANCE: it opens the name
    // when it exists, as for any further instance.
    out.skip("Wine lets a pipe that is made as the first instance join an existing name");
    second.reset();
  } else {
    out.expect(second == nullptr, "a second listener opened on the same names");
    out.expect(secondError.find("is already open") != std::string::npos,
               "the second listener's error does not say that the name is taken: " + secondError);
  }
  const auto other = platform::listenForAdmin(adminCheckServer, adminCheckRecord("other"), error);
  out.expect(other != nullptr, "a listener for another record did not open: " + error);

  listener.reset();
  out.expect(platform::listenForAdmin(adminCheckServer, record, error) != nullptr,
             "the names were not free once the first listener had gone: " + error);
}

void adminChannelNoServer(Outcome& out) {
  bool refused = true;
  std::string error;
  const auto client =
      platform::connectToAdmin(adminCheckServer, adminCheckRecord("nobody"), refused, error);
  out.expect(client == nullptr, "a client connected where no server listens");
  out.expect(!refused, "no server was reported as a refusal: " + error);
}

// A pipe of the channel's name that somebody other than SYSTEM, the Administrators or
// this user made is not talked to: the client does not connect, and says whose it is.
void adminChannelImpostor(Outcome& out) {
  struct ImpostorCase {
    const char* name;
    const char* access;  // the owner and access list of the pipe there, in SDDL
    bool trusted;
  } cases[] = {
      {"a pipe an ordinary user made", "O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", false},
      {"a pipe of the Administrators", "O:BAD:(A;;GA;;;WD)", true},
  };
  for (const ImpostorCase& c : cases) {
    const std::string who = std::string(c.name) + ": ";
    const std::string record = adminCheckRecord(c.trusted ? "trusted" : "impostor");
    const std::string name = std::string("\\\\.\\pipe\\") + adminCheckServer + "-" + record + "-admin";
    const platform::win32::LocalMemory descriptor = descriptorOf(c.access);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    const platform::win32::File pipe(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                                      PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                                      0, &attributes));
    if (!out.expect(static_cast<bool>(pipe), who + "the pipe cannot be made")) continue;
    bool refused = true;
    std::string error;
    const auto client = platform::connectToAdmin(adminCheckServer, record, refused, error);
    if (c.trusted) {
      out.expect(client != nullptr, who + "the client did not connect: " + error);
      continue;
    }
    out.expect(client == nullptr, who + "the client connected");
    out.expect(!refused, who + "reported as a server that refused this user");
    out.expect(error.find(name + " belongs to " + strangerSid) != std::string::npos &&
                   error.find("nothing was sent to it") != std::string::npos,
               who + "the client's error says: " + error);
  }
}

// --- the service host ------------------------------------------------------------------

struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static SC_HANDLE none() { return nullptr; }
  static bool close(SC_HANDLE handle) { return CloseServiceHandle(handle) != FALSE; }
};
using ServiceHandle = platform::win32::UniqueHandle<ServiceHandleTraits>;

const char* const checkServiceName = "VornPlatformCheckService";

// The service body, shaped like the server's: the control handler turns the stop
// control into the stop event. What went wrong is sent back as the service-specific
// exit code of the final status.
platform::ServiceStatus serviceStatus;
std::unique_ptr<platform::StopEvent> serviceStop;
DWORD serviceProblems = 0;

void checkServiceControl(unsigned long control) {
  if (control != platform::serviceControlStop || !serviceStop) return;
  serviceStatus.currentState = platform::serviceStopPending;
  serviceStatus.controlsAccepted = 0;
  if (!platform::reportServiceStatus(serviceStatus)) serviceProblems |= 64;
  serviceStop->signal();
}

void checkServiceMain(unsigned long, char**) {
  if (!platform::registerServiceControlHandler(checkServiceControl)) return;
  serviceStatus.currentState = platform::serviceStartPending;
  if (!platform::reportServiceStatus(serviceStatus)) serviceProblems |= 1;

  serviceStop = platform::StopEvent::create();
  if (!serviceStop) serviceProblems |= 2;
  if (serviceStop && serviceStop->isSignalled()) serviceProblems |= 4;

  serviceStatus.currentState = platform::serviceRunning;
  serviceStatus.controlsAccepted = platform::serviceAcceptStop;
  if (!platform::reportServiceStatus(serviceStatus)) serviceProblems |= 8;

  // Bounded, so that a lost stop control cannot leave the service running forever.
  for (DWORD waited = 0; serviceStop && !serviceStop->isSignalled(); waited += 100) {
    if (waited >= stepLimitMilliseconds) {
      serviceProblems |= 16;
      break;
    }
    platform::sleepMilliseconds(100);
  }
  // Manual reset: testing the event must not consume the signal.
  if (serviceStop && serviceStop->isSignalled() && !serviceStop->isSignalled()) serviceProblems |= 32;

  serviceStatus.currentState = platform::serviceStopped;
  serviceStatus.controlsAccepted = 0;
  serviceStatus.win32ExitCode = serviceProblems == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  serviceStatus.serviceSpecificExitCode = serviceProblems;
  platform::reportServiceStatus(serviceStatus);
}

int serviceRole(int, char**) {
  unsigned long errorCode = 0;
  if (platform::runServiceDispatcher(checkServiceMain, errorCode)) return 0;
  return static_cast<int>(errorCode);
}

void dispatcherOutsideServiceManager(Outcome& out) {
  if (underWine()) {
    // Wine's dispatcher does not ask the service manager whether it started this
    // process: it connects to the control pipe of the service started last. Outside the
    // manager it so either fails after the pipe's wait or, while the manager starts
    // another service, takes over that start.
    out.skip("Wine's dispatcher cannot tell that the service manager did not start it");
    return;
  }
  DWORD code = 0;
  if (!runSelf(out, "service", 0, code)) return;
  out.expect(code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
             "runServiceDispatcher outside the service manager gave error " + number(code) +
                 ", not 1063 (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)");
}

// Polls the service's status while it is in `passing` states; returns the last status.
SERVICE_STATUS waitWhile(SC_HANDLE service, std::initializer_list<DWORD> passing) {
  SERVICE_STATUS status{};
  for (DWORD waited = 0; waited < stepLimitMilliseconds; waited += 100) {
    if (!QueryServiceStatus(service, &status)) break;
    bool pass = false;
    for (DWORD state : passing) pass = pass || status.dwCurrentState == state;
    if (!pass) break;
    Sleep(100);
  }
  return status;
}

void serviceUnderServiceManager(Outcome& out) {
  const ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!out.expect(static_cast<bool>(manager),
                  "the service manager cannot be opened: error " + number(GetLastError()))) {
    return;
  }
  // A service left over by an interrupted run on the same machine.
  if (const ServiceHandle old{OpenServiceA(manager.get(), checkServiceName, DELETE)}) {
    DeleteService(old.get());
  }

  const std::string command = "\"" + selfPath() + "\" service";
  const ServiceHandle service(CreateServiceA(
      manager.get(), checkServiceName, checkServiceName, SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!out.expect(static_cast<bool>(service),
                  "CreateService failed with error " + number(GetLastError()))) {
    return;
  }

  // The service manager refuses starts while it is still starting another service (just
  // after Windows or a Wine session has started); that passes.
  bool started = false;
  DWORD startError = 0;
  for (DWORD waited = 0;; waited += 500) {
    started = StartServiceA(service.get(), 0, nullptr) != FALSE;
    startError = started ? 0 : GetLastError();
    if (started || startError != ERROR_SERVICE_DATABASE_LOCKED || waited >= stepLimitMilliseconds) {
      break;
    }
    Sleep(500);
  }
  if (out.expect(started, "StartService failed with error " + number(startError))) {
    SERVICE_STATUS status = waitWhile(service.get(), {SERVICE_START_PENDING});
    const bool running = out.expect(status.dwCurrentState == SERVICE_RUNNING,
                                    "the service is in state " + number(status.dwCurrentState) +
                                        ", not running");
    out.expect(status.dwServiceType == SERVICE_WIN32_OWN_PROCESS,
               "the service type is " + number(status.dwServiceType) + ", not own-process");
    out.expect(status.dwControlsAccepted == SERVICE_ACCEPT_STOP,
               "the running service accepts controls " + number(status.dwControlsAccepted) +
                   ", not only stop");
    if (running) {
      const bool controlled = ControlService(service.get(), SERVICE_CONTROL_STOP, &status) != FALSE;
      out.expect(controlled, "ControlService(stop) failed with error " + number(GetLastError()));
      status = waitWhile(service.get(), {SERVICE_RUNNING, SERVICE_STOP_PENDING});
      out.expect(status.dwCurrentState == SERVICE_STOPPED,
                 "after the stop control the service is in state " + number(status.dwCurrentState));
      if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        expectNoBits(out, "the service", status.dwServiceSpecificExitCode,
                     {"reporting start pending failed", "the stop event could not be created",
                      "a new stop event was already signalled", "reporting running failed",
                      "no stop control arrived within the step limit",
                      "the stop event did not stay signalled", "reporting stop pending failed"});
      } else {
        out.expect(status.dwWin32ExitCode == NO_ERROR,
                   "the service stopped with error " + number(status.dwWin32ExitCode));
      }
    }
  }
  const bool deleted = DeleteService(service.get()) != FALSE;
  out.expect(deleted, "DeleteService failed with error " + number(GetLastError()));
}

// --- the program -------------------------------------------------------------------

struct Role {
  const char* name;
  int (*run)(int argc, char** argv);
};

const Role roles[] = {
    {"hold-marker", holdMarkerRole},       {"claim-marker", claimMarkerRole},
    {"report-events", reportEventsRole},   {"console-colours", consoleColoursRole},
    {"plain-output", plainOutputRole},     {"stop-request", stopRequestRole},
    {"service", serviceRole},
};

}  // namespace

// With a role as the first argument, plays that role for a checking process; otherwise
// runs the checks. --wine-trace=FILE names the file that standard error goes to.
int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const Role& role : roles) {
      if (std::strcmp(argv[1], role.name) == 0) return role.run(argc, argv);
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string option = "--wine-trace=";
    const std::string foreign = "--planted-programdata=";
    if (argument.compare(0, option.size(), option) == 0) {
      wineTracePath = argument.substr(option.size());
    } else if (argument.compare(0, foreign.size(), foreign) == 0) {
      plantedProgramData = argument.substr(foreign.size());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  vorn::initProfile();
  allowAnyOwner();
  return wincheck::runChecks({
      {"record store: states save to HKLM and load back through Data", recordsSaveAndLoad},
      {"record store: the settings record is a value beside the record", settingsBesideTheRecord},
      {"record store: the journal under ProgramData replays after the record", journalBesideTheRecord},
      {"record store: delete removes the key; a missing record loads and deletes as false",
       recordsDeleteAndMissing},
      {"record store: a record written into one registry view", recordsInRegistryViews},
      {"record store: a damaged record is copied beside the journal before it is saved over",
       damagedRecordCopiedBesideTheJournal},
      {"record store: the journal folder is made, secured, or refused by its owner",
       journalFolderOwnership},
      {"record store: a junction or link in the journal folder's place is refused",
       journalFolderJunction},
      {"record store: the record's key lets only SYSTEM and the Administrators in",
       recordKeyAccess},
      {"instance marker: a second process sees the first until it ends", instanceMarker},
      {"instance marker: a mutex of its name counts by its owner", instanceMarkerOwner},
      {"event log: the source registration in the registry", eventSourceRegistration},
      {"event log: entries of the three types reach ReportEventA", eventLogEntries},
      {"console: title and colours on a console", consoleColoursAndTitle},
      {"console: the calls leave redirected output alone without a console",
       consoleCallsWithoutConsole},
      {"console: Ctrl+C ends waitForStopRequest", consoleStopRequest},
      {"network: the TCP probe", tcpProbe},
      {"admin channel: a request line, its reply, silence and the client's end", adminChannelExchange},
      {"admin channel: a write nobody reads ends after its wait", adminChannelUnreadWrite},
      {"admin channel: several clients at once", adminChannelSeveralClients},
      {"admin channel: close() from another thread ends a waiting accept()", adminChannelCloseEndsAccept},
      {"admin channel: a second listener on the same names fails", adminChannelNameTaken},
      {"admin channel: no server is not a refusal", adminChannelNoServer},
      {"admin channel: a pipe of its name made by an ordinary user is not used",
       adminChannelImpostor},
      {"service host: the dispatcher outside the service manager", dispatcherOutsideServiceManager},
      {"service host: start and stop under the service manager", serviceUnderServiceManager},
  });
}
