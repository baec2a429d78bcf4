// Who owns one of the objects through which the server keeps its state and is
// administered (its folder under %ProgramData%, its administrator's pipe, its instance
// mutex), and whether the server may trust it; and the access list those objects get.
//
// Any local user may create those names before the server does: %ProgramData% lets every
// user make a folder, and pipes and mutexes of any name can be made by anyone. Whoever
// creates an object owns it, and only SYSTEM and administrators can make an object whose
// owner is SYSTEM or the built-in Administrators (naming any owner other than one's own
// account needs a privilege that only they hold; an elevated administrator's objects
// belong to the Administrators). So the owner tells an object of the server's from one
// planted by somebody else: trusted are SYSTEM, the built-in Administrators and this
// process's own account (the user it runs as, and the owner it gives its own objects).
//
// Threads: every function may be called from any thread.
#pragma once

#include <string>

#include "platform/win32/win32_handles.h"

// After windows.h, which it needs.
#include <aclapi.h>

namespace platform {
namespace win32 {

// Full control for SYSTEM and the built-in Administrators, nothing for anyone else and
// nothing inherited from above (P): for a folder and what it holds (OICI), for a
// registry key and its subkeys (CI), and for a kernel object (a pipe, a mutex).
inline constexpr char adminsOnlyFolderAccess[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr char adminsOnlyKeyAccess[] = "D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
inline constexpr char adminsOnlyObjectAccess[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

struct ObjectOwner {
  // Whether the owner could be read; when not, `error` is the system's error code.
  bool read = false;
  DWORD error = ERROR_SUCCESS;
  // SYSTEM, the built-in Administrators, or this process's own account or default owner.
  bool trusted = false;
  // "NT AUTHORITY\SYSTEM"; the SID's text (S-1-5-21-...) when it names no known account.
  std::string account;
};

// The owner of the object behind `handle`, which was opened with READ_CONTROL; `type` is
// the kind of object (SE_FILE_OBJECT, SE_KERNEL_OBJECT).
ObjectOwner ownerOf(HANDLE handle, SE_OBJECT_TYPE type);

// The security descriptor that `sddl` spells; none, with the reason in GetLastError,
// when it cannot be made.
LocalMemory securityDescriptor(const char* sddl);

}  // namespace win32
}  // namespace platform
