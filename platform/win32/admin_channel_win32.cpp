// Windows administrator's channel: the named pipe \\.\pipe\<serverName>-<recordName>-admin,
// in byte mode, local clients only. Its access list grants SYSTEM and the built-in
// Administrators full control and nothing to anyone else, so the system refuses every
// other client, and every other process the making of a further instance. The first
// instance is made with FILE_FLAG_FIRST_PIPE_INSTANCE: a name that exists already
// belongs to another server, or to a program that wants the administrators' commands,
// and the listener refuses to open rather than join it. From then on the listener
// always keeps one instance waiting for the next client, made while the last
// connected one is still open, so the name never lapses while the listener lives. A
// crashed server leaves nothing behind: a pipe ends with the last handle to it.
//
// While no server listens, any program may take the name, to read what an administrator
// sends. A client therefore talks only to a pipe that SYSTEM, the Administrators or its
// own account owns (platform/win32/object_owner.h): whoever made the pipe owns it, and no
// other account can make one that SYSTEM or the Administrators own. It connects for
// identification only, so that the pipe it opened before that check cannot act as its
// user either.
//
// All I/O is overlapped: a read or write waits on an event for at most its time and
// cancels what has not finished; accept() waits on the connect event and the event
// that close() sets.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/admin_channel.h"
#include "platform/win32/object_owner.h"
#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

// Advisory sizes of the pipe's buffers; one JSON line of the channel fits in them.
constexpr DWORD pipeBufferSize = 65536;

// How long a client waits in all for a free instance while the server is between
// accepting one client and offering the next instance.
constexpr DWORD busyPipeWaitMilliseconds = 2000;

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  }
  return wide;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], length,
                        nullptr, nullptr);
  }
  return bytes;
}

// "<call> <what>: <the system's text> (error <code>)".
std::string systemError(const char* call, const std::wstring& what, DWORD code) {
  wchar_t text[512] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     text, sizeof text / sizeof text[0], nullptr);
  std::wstring message(text, length);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  return std::string(call) + " " + narrow(what) + ": " + narrow(message) + " (error " +
         std::to_string(code) + ")";
}

std::wstring pipeName(const std::string& serverName, const std::string& recordName) {
  return L"\\\\.\\pipe\\" + widen(serverName + "-" + recordName + "-admin");
}

// The moment `wait` from now. Waits beyond what the system can wait at once (49 days)
// are cut to that, so that no wait the caller gives can overflow the clock.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds wait) {
  const auto longest = std::chrono::milliseconds(INFINITE - 1);
  return std::chrono::steady_clock::now() +
         std::min(std::max(wait, std::chrono::milliseconds(0)), longest);
}

// Milliseconds left until `deadline`, as a wait for the system: 0 once it has passed.
DWORD millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// The account of the pipe's client, "DOMAIN\name", or empty when it cannot be told.
// The thread wears the client's identity only long enough to open its token.
std::string clientAccount(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return std::string();
  win32::KernelObject token;
  const bool opened =
      OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.receive()) != FALSE;
  // A thread that cannot shed the client's identity would go on acting as someone else.
  if (!RevertToSelf()) std::abort();
  if (!opened) return std::string();

  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return std::string();
  }
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = sizeof name / sizeof name[0];
  DWORD domainLength = sizeof domain / sizeof domain[0];
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, name,
                         &nameLength, domain, &domainLength, &use)) {
    return std::string();
  }
  return narrow(std::wstring(domain, domainLength)) + "\\" + narrow(std::wstring(name, nameLength));
}

// "user DOMAIN\name, pid 4242"; whichever part cannot be told is left out.
std::string describeClient(HANDLE pipe) {
  std::string description;
  const std::string account = clientAccount(pipe);
  if (!account.empty()) description = "user " + account;
  ULONG processId = 0;
  if (GetNamedPipeClientProcessId(pipe, &processId)) {
    if (!description.empty()) description += ", ";
    description += "pid " + std::to_string(processId);
  }
  return description.empty() ? "an unknown client" : description;
}

// One end of a connected pipe instance, either side.
class PipeConnection final : public AdminConnection {
 public:
  // `io` is a manual-reset event for the overlapped reads and writes. `peer` names the
  // client on the accepted side, the pipe on the client's.
  PipeConnection(win32::File pipe, win32::KernelObject io, std::string peer)
      : pipe_(std::move(pipe)), io_(std::move(io)), peer_(std::move(peer)) {}

  long read(char* buffer, std::size_t size, std::chrono::milliseconds wait) override;
  bool write(const std::string& bytes, std::chrono::milliseconds wait) override;
  bool admitted() const override { return true; }
  std::string peer() const override { return peer_; }

 private:
  // Ends the overlapped operation that `started` (ReadFile's or WriteFile's result)
  // began on `io`, waiting for it at most `wait` milliseconds and cancelling it then.
  // Returns ERROR_SUCCESS or the error it ended with; `moved` is the bytes it moved.
  DWORD finish(BOOL started, OVERLAPPED& io, DWORD wait, DWORD& moved);

  win32::File pipe_;
  win32::KernelObject io_;
  std::string peer_;
};

DWORD PipeConnection::finish(BOOL started, OVERLAPPED& io, DWORD wait, DWORD& moved) {
  moved = 0;
  if (!started) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return error;
  }
  const bool inTime = started || WaitForSingleObject(io.hEvent, wait) == WAIT_OBJECT_0;
  if (!inTime) CancelIoEx(pipe_.get(), &io);
  // Waits for the end even of a cancelled operation: the system writes into `io` and
  // the caller's buffer until then. One that completed before the cancel keeps its bytes.
  return GetOverlappedResult(pipe_.get(), &io, &moved, TRUE) ? ERROR_SUCCESS : GetLastError();
}

long PipeConnection::read(char* buffer, std::size_t size, std::chrono::milliseconds wait) {
  // A read of no bytes would complete at once, again and again, until the wait ends.
  if (size == 0) return -1;
  const auto deadline = deadlineAfter(wait);
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, pipeBufferSize));
  for (;;) {
    OVERLAPPED io{};
    io.hEvent = io_.get();
    DWORD got = 0;
    const DWORD error = finish(ReadFile(pipe_.get(), buffer, wanted, nullptr, &io), io,
                               millisecondsUntil(deadline), got);
    if (got > 0) return static_cast<long>(got);
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
    // A write of no bytes completes a read with none; it says nothing, so wait on.
    if (error != ERROR_SUCCESS || millisecondsUntil(deadline) == 0) return -1;
  }
}

bool PipeConnection::write(const std::string& bytes, std::chrono::milliseconds wait) {
  const auto deadline = deadlineAfter(wait);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, pipeBufferSize));
    OVERLAPPED io{};
    io.hEvent = io_.get();
    DWORD moved = 0;
    const DWORD error = finish(WriteFile(pipe_.get(), bytes.data() + sent, chunk, nullptr, &io), io,
                               millisecondsUntil(deadline), moved);
    sent += moved;
    if (error != ERROR_SUCCESS || (moved == 0 && millisecondsUntil(deadline) == 0)) return false;
  }
  return true;
}

// A connection on `pipe`, or nothing when its I/O event cannot be made.
std::unique_ptr<AdminConnection> makeConnection(win32::File pipe, std::string peer) {
  win32::KernelObject io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io) return nullptr;
  return std::make_unique<PipeConnection>(std::move(pipe), std::move(io), std::move(peer));
}

// A new instance of the pipe `name`, waiting for a client; the first one must be the
// first of its name. On failure, no handle and the reason in GetLastError.
win32::File makeInstance(const std::wstring& name, SECURITY_ATTRIBUTES& security, bool first) {
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipeMode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  // The server caps its own connections, so the pipe need not cap its instances.
  return win32::File(CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                      pipeBufferSize, pipeBufferSize, 0, &security));
}

class PipeListener final : public AdminListener {
 public:
  // `waiting` is the first instance; `connected` and `closed` are manual-reset events.
  PipeListener(std::wstring name, win32::LocalMemory descriptor, win32::File waiting,
               win32::KernelObject connected, win32::KernelObject closed)
      : name_(std::move(name)),
        descriptor_(std::move(descriptor)),
        waiting_(std::move(waiting)),
        connected_(std::move(connected)),
        closed_(std::move(closed)) {}

  std::unique_ptr<AdminConnection> accept() override;
  void close() override { SetEvent(closed_.get()); }
  std::string location() const override { return narrow(name_); }

 private:
  // Waits until a client is connected to the waiting instance. Returns false when
  // close() was called or the instance failed.
  bool waitForClient();

  const std::wstring name_;
  // The pipe's access list, given again to every instance made.
  const win32::LocalMemory descriptor_;
  // The instance the next client connects to; none once the channel has ended. Used by
  // the accepting thread only.
  win32::File waiting_;
  const win32::KernelObject connected_;
  const win32::KernelObject closed_;
};

bool PipeListener::waitForClient() {
  for (;;) {
    OVERLAPPED io{};
    io.hEvent = connected_.get();
    DWORD error = ConnectNamedPipe(waiting_.get(), &io) ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_IO_PENDING) {
      const HANDLE events[] = {connected_.get(), closed_.get()};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(waiting_.get(), &io);
      }
      DWORD unused = 0;
      error =
          GetOverlappedResult(waiting_.get(), &io, &unused, TRUE) ? ERROR_SUCCESS : GetLastError();
    }
    if (WaitForSingleObject(closed_.get(), 0) == WAIT_OBJECT_0) return false;
    // ERROR_PIPE_CONNECTED: the client came between the instance's making and now.
    if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED) return true;
    // The client came and went before it was seen; the instance serves the next one.
    if (error != ERROR_NO_DATA || !DisconnectNamedPipe(waiting_.get())) return false;
  }
}

std::unique_ptr<AdminConnection> PipeListener::accept() {
  while (waiting_) {
    if (!waitForClient()) break;
    win32::File client = std::move(waiting_);
    SECURITY_ATTRIBUTES security{sizeof security, descriptor_.get(), FALSE};
    // Made while the client's instance still holds the name, so no other process can
    // take the name in between.
    waiting_ = makeInstance(name_, security, false);
    if (!waiting_) break;
    std::string peer = describeClient(client.get());
    if (auto connection = makeConnection(std::move(client), std::move(peer))) return connection;
  }
  // Closed or failed for good: the waiting instance goes, and no client finds the name.
  waiting_.reset();
  return nullptr;
}

}  // namespace

std::unique_ptr<AdminListener> listenForAdmin(const std::string& serverName,
                                              const std::string& recordName, std::string& error) {
  const std::wstring name = pipeName(serverName, recordName);
  win32::LocalMemory descriptor = win32::securityDescriptor(win32::adminsOnlyObjectAccess);
  if (!descriptor) {
    error = systemError("ConvertStringSecurityDescriptorToSecurityDescriptorA",
                        widen(win32::adminsOnlyObjectAccess), GetLastError());
    return nullptr;
  }
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  win32::File first = makeInstance(name, security, true);
  if (!first) {
    const DWORD code = GetLastError();
    error = systemError("CreateNamedPipeW", name, code);
    // FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name that exists (with "busy" when the
    // pipe there allows no more instances).
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
      error = "the administrator's channel " + narrow(name) +
              " is already open: another server on the same state, or another program that "
              "holds its name (" +
              error + ")";
    }
    return nullptr;
  }
  win32::KernelObject connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  win32::KernelObject closed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected || !closed) {
    error = systemError("CreateEventW", L"for " + name, GetLastError());
    return nullptr;
  }
  return std::make_unique<PipeListener>(name, std::move(descriptor), std::move(first),
                                        std::move(connected), std::move(closed));
}

std::unique_ptr<AdminConnection> connectToAdmin(const std::string& serverName,
                                                const std::string& recordName, bool& refused,
                                                std::string& error) {
  refused = false;
  const std::wstring name = pipeName(serverName, recordName);
  // Identification only: whoever answers on the name may learn who this user is, but
  // never act as them (the name might belong to an impostor while no server runs).
  const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  const auto deadline = deadlineAfter(std::chrono::milliseconds(busyPipeWaitMilliseconds));
  for (;;) {
    win32::File pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, flags, nullptr));
    if (pipe) {
      // Nothing is written to a pipe before its owner is known to be trusted.
      const win32::ObjectOwner owner = win32::ownerOf(pipe.get(), SE_KERNEL_OBJECT);
      if (!owner.read) {
        error = systemError("GetSecurityInfo", name, owner.error);
        return nullptr;
      }
      if (!owner.trusted) {
        ULONG processId = 0;
        const std::string process = GetNamedPipeServerProcessId(pipe.get(), &processId)
                                        ? " (process " + std::to_string(processId) + ")"
                                        : std::string();
        error = narrow(name) + " belongs to " + owner.account + process +
                ", neither SYSTEM, an administrator nor this user: it is not a VORN server's, "
                "and nothing was sent to it";
        return nullptr;
      }
      auto connection = makeConnection(std::move(pipe), narrow(name));
      if (!connection) error = systemError("CreateEventW", L"for " + name, GetLastError());
      return connection;
    }
    DWORD code = GetLastError();
    // Every instance is taken until the server offers the next one.
    if (code == ERROR_PIPE_BUSY && millisecondsUntil(deadline) > 0) {
      if (WaitNamedPipeW(name.c_str(), millisecondsUntil(deadline))) continue;
      code = GetLastError();
      if (code == ERROR_SEM_TIMEOUT) code = ERROR_PIPE_BUSY;
    }
    refused = code == ERROR_ACCESS_DENIED;
    error = systemError("CreateFileW", name, code);
    return nullptr;
  }
}

}  // namespace platform
