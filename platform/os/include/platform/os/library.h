#pragma once
// Stand-ins for LoadLibraryW, GetProcAddress, FreeLibrary and SetDllDirectoryW over dlopen.
// Libraries are ELF shared objects, loaded with RTLD_NOW | RTLD_LOCAL.
#include <string>

namespace Platform {

using HMODULE = void*;

// Null on failure, with the last error kErrorModNotFound (126) when the file does not exist and
// kErrorBadExeFormat (193) for any other failure; LastLoadErrorText() then holds dlerror()'s text.
HMODULE LoadLibraryW(const wchar_t* path);
void* GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);

// GetModuleHandleW(nullptr): the program itself, whose exported entries GetProcAddress finds.
HMODULE GetProgramModule();

// The load address of the loaded object (program or library) that holds `address`; null when no
// loaded object holds it. Tells which library a function pointer or return address belongs to.
const void* GetModuleBaseOf(const void* address);

// The calling thread's dlerror() text of its last failed LoadLibraryW.
std::string LastLoadErrorText();

// Records the "DLL search directory" (shown in logs). Libraries find their own dependencies
// through their $ORIGIN runpath, so the folder does not change how a library is found.
bool SetDllDirectoryW(const wchar_t* path);

// Whether the file, links resolved, and every folder above it are owned by this account or root
// and writable by nobody else (a sticky folder such as /tmp counts as protected): code is loaded
// only from files no other account can have written or replaced.
bool IsProtectedFromOthers(const std::string& path);
std::wstring GetDllDirectory();

}  // namespace Platform
