#pragma once
// Stand-in for TerminateProcess(GetCurrentProcess(), code): the process ends at once with `code`.
// No destructor, at-exit function or stream flush runs; only what was already written stays.
namespace Platform {

[[noreturn]] void TerminateCurrentProcess(int code);

}  // namespace Platform
