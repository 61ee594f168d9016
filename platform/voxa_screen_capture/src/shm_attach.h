#pragma once
// Test seam of the desktop grabber: the call that maps its shared-memory segment, shmat(2) unless
// a test installs another (null puts shmat(2) back). Not for program code.
namespace voxa::screen_capture::internal {

using ShmAttach = void* (*)(int shmid, const void* address, int flags);
void SetShmAttachForTest(ShmAttach attach);

}  // namespace voxa::screen_capture::internal
