#pragma once
// Synthetic cameras, for machines without a camera, as browsers offer fake capture devices. They
// are listed after the V4L2 devices and open like them; an open one delivers a moving pattern at
// the asked size and rate on its own thread, with the frame number drawn as a barcode
// (frame_barcode.h).
//
// The environment turns them on: VOXA_SYNTHETIC_CAMERAS is either "1" (one camera, "Synthetic
// Camera", id "synthetic:0", every size up to 1920x1080) or a JSON array of cameras:
//   [{"name": "Desk Camera", "id": "synthetic:desk", "sizes": ["1280x720", "320x240"],
//     "open": "ok" | "in_use" | "failed", "stall_after": 30, "frame": "ok" | "null" | "empty" |
//     "short"}]
// where only "name" is required ("id" defaults to "synthetic:<index>", "sizes" to every size up to
// 1920x1080); "stall_after" stops delivery after that many pictures (0: none at all); "frame"
// damages every picture (see FrameFault). When VOXA_SYNTHETIC_CAMERA_STAMPS names a file, each
// delivered picture appends "<frame number> <CLOCK_MONOTONIC nanoseconds>\n" to it.
//
// Test control for plugging cameras in and out of a running program: "@<path>" takes the table
// ("1" or the JSON array) from that file, read again whenever it changed when cameras are listed
// or opened, and looked at twice a second by every open camera. A missing file lists none. An open
// camera whose entry is gone from the file (or changed) stops delivering, as an unplugged camera
// does, and stays quiet until it is closed; one listed as before runs on. Replace the file with a
// rename so that no half-written table is read.
//
// The functions below are test controls: program code never calls them. They are thread-safe and
// act on an open camera at once.
#include <cstdint>
#include <string>
#include <vector>

#include "voxa_camera_capture/camera_capture.h"

namespace voxa::camera_capture::synthetic {

enum class OpenBehaviour { kOpen, kInUse, kFailed };

// How each delivered picture is damaged.
enum class FrameFault {
  kNone,
  kNullData,  // data null, size as for a whole picture
  kEmpty,     // data present, size 0
  kShort,     // only the luma plane: width * height bytes
};

struct Device {
  std::wstring name;
  std::wstring id;
  std::vector<Resolution> sizes;
  OpenBehaviour open = OpenBehaviour::kOpen;
  FrameFault fault = FrameFault::kNone;
  int64_t stallAfter = -1;  // pictures delivered before delivery stops; negative: never stops
};

// Every size a synthetic camera supports unless its table says otherwise.
VOXA_CAMERA_CAPTURE_API std::vector<Resolution> DefaultSizes();

// Replaces the table (the environment is no longer read). A camera open from the old table runs on
// with its old settings until it is closed.
VOXA_CAMERA_CAPTURE_API void SetDevices(const std::vector<Device>& devices);

// Goes back to the table of the environment, read again now.
VOXA_CAMERA_CAPTURE_API void UseEnvironmentDevices();

// Stops or resumes delivery of the listed camera `id` (also while open). false for an unknown id.
VOXA_CAMERA_CAPTURE_API bool SetStalled(const std::wstring& id, bool stalled);

// Changes the damage done to each picture of camera `id` (also while open).
VOXA_CAMERA_CAPTURE_API bool SetFrameFault(const std::wstring& id, FrameFault fault);

// Changes what the next open of camera `id` answers.
VOXA_CAMERA_CAPTURE_API bool SetOpenBehaviour(const std::wstring& id, OpenBehaviour open);

}  // namespace voxa::camera_capture::synthetic
