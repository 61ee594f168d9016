/*
 * Feeds camera pictures to the virtual camera driver over a loopback TCP connection. The bus
 * handler puts I420 pictures into a bounded queue under a lock, and one serving thread takes them
 * out. That thread first exchanges a verification message carrying this process's id, then handles
 * one fill request at a time: it converts a picture to bottom-up RGB24 straight into the address
 * the request names, then sends a reply. The reply follows the conversion, so the pixels are in
 * place before the driver hears back. A failed setup step or a failed read ends the serving, with
 * no second attempt.
 */
#include "service/encode/encode_virtual_cam_video_service.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <exception>

#include "app_log.h"
#include "bus/topics.h"
#include "foundation/system/environment.h"
#include "foundation/system/win_registry.h"
#include "platform/virtual_camera/writable_memory.h"

namespace {

constexpr char kDriverKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MERLOWDRV";
constexpr uint32_t kDefaultPort = 3655;
constexpr uint32_t kVerifyKind = 0x1D10;
constexpr uint32_t kFillReturnKind = 0x1D13;
constexpr int kBlackWidth = 800;
constexpr int kBlackHeight = 480;

// Words travel little-endian whatever the host's order: the bytes 10 1D 00 00 read as 0x1D10. Each
// byte is widened to unsigned before its shift, so a high top byte does not shift into a sign bit.
// The caller must leave four bytes from the offset on.
uint32_t ReadWord(const uint8_t* message, size_t offset) {
  return uint32_t{message[offset]} | uint32_t{message[offset + 1]} << 8 |
         uint32_t{message[offset + 2]} << 16 | uint32_t{message[offset + 3]} << 24;
}

void WriteWord(uint8_t* message, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) message[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Black in I420 is luma 0 with both chroma planes at the neutral 128. For 800 x 480 that is 384000
// luma bytes in a string of 576000: the whole string is filled with 128, then the luma part is
// zeroed.
std::shared_ptr<VideoFrame> MakeBlackPicture() {
  auto frame = std::make_shared<VideoFrame>();
  frame->width = kBlackWidth;
  frame->height = kBlackHeight;
  const size_t luma = static_cast<size_t>(kBlackWidth) * kBlackHeight;
  frame->data = std::make_shared<std::string>(luma * 3 / 2, static_cast<char>(128));
  std::memset(&(*frame->data)[0], 0, luma);
  return frame;
}

}  // namespace

// The arrays start uninitialised, which is enough because each conversion step writes what the
// next one reads.
VcamWorkBuffers::VcamWorkBuffers() : first(new uint8_t[kSize]), second(new uint8_t[kSize]) {}

// Scales, converts to ARGB, flips and packs, passing the picture back and forth between the two
// work buffers because each step reads one and writes the other. ARGB at 4 bytes a pixel is the
// largest form held, so the size limit is set by it: 1280 x 720 needs 3686400 bytes in each
// buffer. Returns false when a check or a libyuv step fails; the destination is written only by
// the last step.
bool ConvertI420ToVcamRgb24(VcamWorkBuffers& work, const uint8_t* source, size_t sourceSize,
                            int sourceWidth, int sourceHeight, uintptr_t destination,
                            int destinationWidth, int destinationHeight) {
  const int64_t w = destinationWidth;
  const int64_t h = destinationHeight;
  // In 64 bits: 32768 x 32768 x 4 is 0 in 32.
  if (w <= 0 || h <= 0 || w * h * 4 > static_cast<int64_t>(VcamWorkBuffers::kSize) ||
      destination == 0)
    return false;
  if (!source || sourceWidth <= 0 || sourceHeight <= 0) return false;
  // The source as the camera lays it out: chroma strides width / 2, V at width * height * 5 / 4;
  // the bytes the scaler reads must all be there.
  const int64_t sw = sourceWidth;
  const int64_t sh = sourceHeight;
  const int64_t sourceChromaStride = sw / 2;
  const int64_t sourceU = sw * sh;
  const int64_t sourceV = sw * sh * 5 / 4;
  // The end of the last V row the scaler reads. For 1280 x 720 it is 1152000 + 359 * 640 + 640 =
  // 1382400, the same as width * height * 3 / 2. Odd sizes differ: 5 x 5 gives 31 + 2 * 2 + 3 = 38
  // against 37, hence the larger of the two below.
  const int64_t sourceNeeded = sourceV + ((sh + 1) / 2 - 1) * sourceChromaStride + (sw + 1) / 2;
  if (static_cast<int64_t>(sourceSize) < std::max(sourceNeeded, sw * sh * 3 / 2)) return false;
  // Covers the full output, 3 bytes a pixel without row padding (2764800 for 1280 x 720), as the
  // last step writes rows of exactly width * 3.
  const uint64_t destinationSize = static_cast<uint64_t>(w * h * 3);
  if (!Platform::IsPrivateWritableMemory(destination, destinationSize)) {
    APP_LOG(2, "ConvertI420ToVcamRgb24") << "fill buffer is not writable memory of this process";
    return false;
  }

  // The scaled picture as I420; chroma planes hold (w + 1) / 2 x (h + 1) / 2 samples, which is
  // w / 2 x h / 2 for the even sizes cameras use.
  const int chromaWidth = static_cast<int>((w + 1) / 2);
  const int chromaHeight = static_cast<int>((h + 1) / 2);
  uint8_t* y = work.first.get();
  uint8_t* u = y + w * h;
  uint8_t* v = u + int64_t{chromaWidth} * chromaHeight;
  const int width = static_cast<int>(w);
  const int height = static_cast<int>(h);
  if (libyuv::I420Scale(source, sourceWidth, source + sourceU,
                        static_cast<int>(sourceChromaStride), source + sourceV,
                        static_cast<int>(sourceChromaStride), sourceWidth, sourceHeight, y, width,
                        u, chromaWidth, v, chromaWidth, width, height, libyuv::kFilterNone) != 0)
    return false;
  if (libyuv::I420ToARGB(y, width, u, chromaWidth, v, chromaWidth, work.second.get(), width * 4,
                         width, height) != 0)
    return false;
  // A half turn and a left-right mirror: together the top-to-bottom flip the driver wants.
  if (libyuv::ARGBRotate(work.second.get(), width * 4, work.first.get(), width * 4, width, height,
                         libyuv::kRotate180) != 0)
    return false;
  // The half turn moves pixel (x, y) to (w - 1 - x, h - 1 - y); mirroring restores x, leaving (x,
  // h - 1 - y).
  if (libyuv::ARGBMirror(work.first.get(), width * 4, work.second.get(), width * 4, width,
                         height) != 0)
    return false;
  // The first three bytes of each pixel (blue, green, red), alpha dropped, in memory order.
  return libyuv::ARGBToRGB24(work.second.get(), width * 4, reinterpret_cast<uint8_t*>(destination),
                             width * 3, width, height) == 0;
}

EncodeVirtualCamVideoService::~EncodeVirtualCamVideoService() {
  // Destroying a std::thread that is still joinable ends the program, and a thread cannot join
  // itself, so one of the two ways below has to be taken. Without Init there is no thread and both
  // are skipped.
  running_ = false;
  if (thread_.joinable()) {
    // The serving thread holds the service, so its last reference may end there.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  Vorlan::MutexLock lock(queue_mutex_);
  queue_.clear();
}

// Needs the service to be owned by a shared_ptr already, since shared_from_this is used for both
// the thread and the subscription.
void EncodeVirtualCamVideoService::Init() {
  thread_ = std::thread(&EncodeVirtualCamVideoService::EncodeThread, shared_from_this());
  Bus::Subscribe(MEDIA_CAMERA_I420, shared_from_this(),
                 &EncodeVirtualCamVideoService::HandleCameraYuv);
}

void EncodeVirtualCamVideoService::HandleCameraYuv(const std::shared_ptr<VideoFrame>& frame,
                                                   std::nullptr_t) {
  // The serving thread dereferences the data of a queued picture without checking it, so pictures
  // without data must be kept out here.
  if (!frame || !frame->data) return;
  Vorlan::MutexLock lock(queue_mutex_);
  // A full queue keeps what it has and the arriving picture is left out. Only the pointer is
  // queued, not the pixels.
  if (queue_.size() < kMaxQueuedPictures) queue_.push_back(frame);
}

std::shared_ptr<VideoFrame> EncodeVirtualCamVideoService::PopCameraFrame() {
  Vorlan::MutexLock lock(queue_mutex_);
  if (queue_.empty()) return nullptr;
  auto frame = queue_.front();
  queue_.pop_front();
  return frame;
}

bool EncodeVirtualCamVideoService::SendDataToSocket(Platform::Socket socket,
                                                    const uint8_t (&message)[kMessageSize]) {
  // TCP may take fewer bytes than offered, so the loop carries on from where the last send ended
  // until the whole message is out.
  size_t done = 0;
  while (done < kMessageSize) {
    const int n = Platform::SocketSend(socket, message + done, static_cast<int>(kMessageSize - done));
    if (n <= 0) {
      APP_LOG(2, "EncodeVirtualCamVideoService::SendDataToSocket")
          << "send to socket err." << Platform::SocketLastError();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool EncodeVirtualCamVideoService::ReadDataFromSocket(Platform::Socket socket,
                                                      uint8_t (&message)[kMessageSize]) {
  // A message can arrive in pieces, so it is gathered until complete. Zero, an orderly close by
  // the other side, counts as failure like an error does; the message may then be partly filled.
  size_t done = 0;
  while (done < kMessageSize) {
    const int n =
        Platform::SocketReceive(socket, message + done, static_cast<int>(kMessageSize - done));
    if (n <= 0) {
      APP_LOG(2, "EncodeVirtualCamVideoService::ReadDataFromSocket")
          << "read from socket err." << Platform::SocketLastError();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The by-value pointer keeps the service alive until Serve returns; letting it go can run the
// destructor on this very thread.
void EncodeVirtualCamVideoService::EncodeThread(std::shared_ptr<EncodeVirtualCamVideoService> self) {
  self->Serve();
}

void EncodeVirtualCamVideoService::Serve() {
  static const char* const kFunction = "EncodeVirtualCamVideoService::EncodeThread";
  uint16_t port = 0;
  try {
    Vorlan::WinRegistry key(kDriverKey, true, false, true);
    port = static_cast<uint16_t>(key.GetInt("PORT", kDefaultPort));
  } catch (const std::exception&) {
    APP_LOG(2, kFunction) << "read driver socket port failed.";
    return;
  }
  APP_LOG(1, kFunction) << "virtual cam driver port:" << port;

  if (const int error = Platform::SocketStartup()) {
    APP_LOG(2, kFunction) << "invalid WSAStartup !" << error;
    return;
  }
  APP_LOG(1, kFunction) << "WSAStartup ok";

  const Platform::Socket socket = Platform::SocketOpenTcp();
  if (socket == Platform::kInvalidSocket) {
    APP_LOG(2, kFunction) << "create socket !" << Platform::SocketLastError();
    return;
  }
  APP_LOG(1, kFunction) << "create socket success.";
  // Closes the socket on every way out from here on, the early returns included.
  struct Closer {
    Platform::Socket socket;
    ~Closer() { Platform::SocketClose(socket); }
  } closer{socket};

  // One attempt: the driver is a service that runs before the program starts.
  if (!Platform::SocketConnectLoopback(socket, port)) {
    APP_LOG(2, kFunction) << "connect driver tcp server error!" << Platform::SocketLastError();
    return;
  }
  APP_LOG(1, kFunction) << "connect driver tcp server success.";

  uint8_t verify[kMessageSize] = {};
  WriteWord(verify, 0, kVerifyKind);
  WriteWord(verify, 4, Vorlan::CurrentProcessId());
  if (!SendDataToSocket(socket, verify)) {
    APP_LOG(2, kFunction) << "SendDataToSocket VCAM_VERIFY err";
    return;
  }
  APP_LOG(1, kFunction) << "SendDataToSocket VCAM_VERIFY ok.";

  uint8_t verifyRet[kMessageSize] = {};
  if (!ReadDataFromSocket(socket, verifyRet)) {
    APP_LOG(2, kFunction) << "RecDataFromSocket VCAM_VERIFY_RET err";
    return;
  }
  APP_LOG(1, kFunction) << "RecDataFromSocket VCAM_VERIFY_RET ok.";
  // The verdict is the single byte after the kind word; zero means the driver refused.
  if (verifyRet[4] == 0) {
    APP_LOG(2, kFunction) << "verifyRet.bOk false";
    return;
  }
  APP_LOG(1, kFunction) << "verifyRet.bOk true";

  const std::shared_ptr<VideoFrame> black = MakeBlackPicture();
  VcamWorkBuffers work;
  // Kept across requests so that a request finding no new picture repeats the previous one; black
  // is served only until the first camera picture comes.
  std::shared_ptr<VideoFrame> last;

  while (running_) {
    uint8_t request[kMessageSize] = {};
    if (!ReadDataFromSocket(socket, request)) {
      // On a blocking stream a failed receive means the link is gone; retrying would only
      // repeat the failure.
      APP_LOG(2, kFunction) << "read VCAM_FILL_PACKET err";
      APP_LOG(2, kFunction) << "virtual cam driver link closed, serving ends.";
      break;
    }
    // The picture is chosen once the request is there, so it is the newest one waiting.
    std::shared_ptr<VideoFrame> picture = PopCameraFrame();
    if (!picture) {
      // Gives the camera one short chance to deliver before an old picture is repeated.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      picture = PopCameraFrame();
    }
    if (picture)
      last = picture;
    else
      picture = last ? last : black;

    // The sizes are read as signed, so 0xFFFFFFFF becomes -1 and is turned down by the conversion,
    // as is a zero size or address.
    const int width = static_cast<int32_t>(ReadWord(request, 12));
    const int height = static_cast<int32_t>(ReadWord(request, 16));
    const uintptr_t address = ReadWord(request, 32);
    const std::string& data = *picture->data;
    if (!ConvertI420ToVcamRgb24(work, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                picture->width, picture->height, address, width, height))
      APP_LOG(2, kFunction) << "transformation color space failed.";

    // Sent after a failed conversion too, so the request still gets its answer. The words at 4 and
    // 8 are handed back unchanged from the request.
    uint8_t reply[kMessageSize] = {};
    WriteWord(reply, 0, kFillReturnKind);
    WriteWord(reply, 4, ReadWord(request, 4));
    WriteWord(reply, 8, ReadWord(request, 8));
    if (!SendDataToSocket(socket, reply)) APP_LOG(2, kFunction) << "Send VCAM_FILL_PACKET_RET error.";
  }
}
