#include "platform/win32/object_owner.h"

#include <vector>

// After windows.h, which it needs.
#include <sddl.h>

namespace platform {
namespace win32 {
namespace {

std::string utf8(const wchar_t* text, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, &bytes[0], size, nullptr, nullptr);
  return bytes;
}

// "DOMAIN\name" of the account `sid`, or the SID's own text when no account has it.
std::string accountOf(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = sizeof name / sizeof name[0];
  DWORD domainLength = sizeof domain / sizeof domain[0];
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
    std::string account = utf8(domain, static_cast<int>(domainLength));
    if (!account.empty()) account += "\\";
    return account + utf8(name, static_cast<int>(nameLength));
  }
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "an account that cannot be named";
  const std::string account = text;
  LocalFree(text);
  return account;
}

// Whether `sid` is this process's own: the user it runs as, or the owner it gives the
// objects it makes (the Administrators for an elevated administrator).
bool isOwnAccount(PSID sid) {
  KernelObject token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return false;
  for (const TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token.get(), kind, nullptr, 0, &size);
    std::vector<BYTE> information(size);
    if (size == 0 || !GetTokenInformation(token.get(), kind, information.data(), size, &size)) {
      continue;
    }
    const PSID own = kind == TokenUser
                         ? reinterpret_cast<TOKEN_USER*>(information.data())->User.Sid
                         : reinterpret_cast<TOKEN_OWNER*>(information.data())->Owner;
    if (EqualSid(sid, own)) return true;
  }
  return false;
}

}  // namespace

ObjectOwner ownerOf(HANDLE handle, SE_OBJECT_TYPE type) {
  ObjectOwner owner;
  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  owner.error = GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr,
                                nullptr, &descriptor);
  const LocalMemory held(descriptor);
  if (owner.error != ERROR_SUCCESS) return owner;
  // A descriptor without an owner tells nothing about who made the object.
  if (sid == nullptr) {
    owner.error = ERROR_INVALID_OWNER;
    return owner;
  }
  owner.read = true;
  owner.trusted = IsWellKnownSid(sid, WinLocalSystemSid) ||
                  IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || isOwnAccount(sid);
  owner.account = accountOf(sid);
  return owner;
}

LocalMemory securityDescriptor(const char* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return LocalMemory();
  }
  return LocalMemory(descriptor);
}

}  // namespace win32
}  // namespace platform
