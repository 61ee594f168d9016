// The virtual-camera feed against a driver played in this process, as the real one must be: its
// requests name buffers inside the program's own address space. The driver listens on loopback,
// publishes its port in the registry store, checks the handshake and sends fill requests for
// buffers it mapped below 4 GiB (the request's address field has 32 bits); pixels are checked
// against ffmpeg's conversion of the same I420 picture, and exactly for black and row order.
#include "service/encode/encode_virtual_cam_video_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/topics.h"
#include "platform/os/registry.h"
#include "tests/support/runtime_fixture.h"

namespace {

using corvane_test::RuntimeTest;
using Message = std::array<uint8_t, 64>;

// WritePort stores the PORT value under this key. The tests that follow the logged port show that
// the service looks for it here.
const wchar_t kDriverKey[] = L"SYSTEM\\CurrentControlSet\\Services\\MERLOWDRV";

// Copies through memcpy because a message is a byte array with no alignment promise for a
// uint32_t. Words are in host byte order, and the offset must be at most 60 so that four bytes
// remain.
uint32_t Word(const Message& m, size_t offset) {
  uint32_t v;
  std::memcpy(&v, m.data() + offset, 4);
  return v;
}
void SetWord(Message& m, size_t offset, uint32_t v) { std::memcpy(m.data() + offset, &v, 4); }

// A null pointer removes the PORT value. The key itself is created if needed, so this works on an
// empty store. A failed ASSERT here returns from this function only; the calling test goes on.
void WritePort(const uint32_t* port) {
  Platform::HKEY key = nullptr;
  ASSERT_EQ(Platform::RegCreateKeyExW(Platform::PredefinedKey(Platform::kHkeyLocalMachine),
                                      kDriverKey, 0, nullptr, Platform::kRegOptionNonVolatile,
                                      Platform::kKeyRead | Platform::kKeyWrite, nullptr, &key,
                                      nullptr),
            0);
  if (port)
    Platform::RegSetValueExW(key, L"PORT", 0, Platform::kRegDword,
                             reinterpret_cast<const uint8_t*>(port), sizeof *port);
  else
    Platform::RegDeleteValueW(key, L"PORT");
  Platform::RegCloseKey(key);
}

// The driver's side of the link: a loopback listener and the one connection the service makes.
class FakeDriver {
 public:
  // Port 0: any free one.
  explicit FakeDriver(uint16_t port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets the fixed port of MissingPortValueMeans3655 be bound again while an earlier connection
    // on it is still in TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
      // After a failed bind or listen the object stays usable, with listener_ at -1: Listening()
      // tells the test, Accept() returns false at once and the destructor has nothing to close.
      close(listener_);
      listener_ = -1;
      return;
    }
    // With port 0 the kernel picks the number during bind, so the real one has to be read back
    // before WritePort can publish it.
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~FakeDriver() {
    Close();
    if (listener_ >= 0) close(listener_);
  }

  bool Listening() const { return listener_ >= 0; }
  uint16_t Port() const { return port_; }
  // Ends the connection but leaves the listener open. Resetting connection_ to -1 makes a second
  // call harmless, which the destructor relies on after a test has closed the link itself.
  void Close() {
    if (connection_ >= 0) close(connection_);
    connection_ = -1;
  }

  bool Accept() {
    if (!Readable(listener_)) return false;
    connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_ >= 0;
  }
  // TCP may deliver the 64 bytes in pieces, so this loops until the message is full. Each piece
  // gets its own 20 s wait; a timeout, an error or a close part-way gives false.
  bool Read(Message& m) {
    size_t done = 0;
    while (done < m.size()) {
      if (!Readable(connection_)) return false;
      const ssize_t n = recv(connection_, m.data() + done, m.size() - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const Message& m) {
    // MSG_NOSIGNAL turns a write to a closed link into an error result; without it SIGPIPE would
    // end the whole test process.
    return send(connection_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
  }
  // True when the service closed its end without sending anything more (a reset counts: data
  // sent to a closed socket makes one).
  bool ClosedByPeer() {
    // Silence for 20 s also gives false, so a service that merely stops talking but keeps the link
    // open does not pass as closed.
    if (!Readable(connection_)) return false;
    char byte;
    const ssize_t n = recv(connection_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Accepts, checks the identification and answers it.
  void Handshake(bool accept = true) {
    ASSERT_TRUE(Accept());
    Message verify{};
    ASSERT_TRUE(Read(verify));
    EXPECT_EQ(Word(verify, 0), 7440u);
    // The service runs inside the test process, so the process id it reports must be this one's.
    EXPECT_EQ(Word(verify, 4), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(Word(verify, 8), 0u);
    EXPECT_TRUE(std::all_of(verify.begin() + 12, verify.end(), [](uint8_t b) { return b == 0; }));
    Message answer{};
    // The verdict is the byte at offset 4; the rest of the answer stays zero.
    answer[4] = accept ? 1 : 0;
    ASSERT_TRUE(Send(answer));
  }

  // Sends one fill request and checks its acknowledgement.
  void Fill(int width, int height, uintptr_t address, uint32_t word4 = 0xDEADBEEF,
            uint32_t word8 = 0x12345678) {
    Message request{};
    // 0x1D12 is 7442, and the reply checked below carries 7443. The words at 4 and 8 must come
    // back unchanged, which ties a reply to its request.
    SetWord(request, 0, 0x1D12);
    SetWord(request, 4, word4);
    SetWord(request, 8, word8);
    SetWord(request, 12, static_cast<uint32_t>(width));
    // A negative size travels as its two's complement: height -1 is sent as 0xFFFFFFFF.
    SetWord(request, 16, static_cast<uint32_t>(height));
    // The cast keeps the low 32 bits only, so a buffer above 4 GiB would be named by a wrong
    // address. LowBuffer exists to prevent that.
    SetWord(request, 32, static_cast<uint32_t>(address));
    ASSERT_TRUE(Send(request));
    Message reply{};
    // The tests look at the buffer as soon as Fill returns, so they depend on the service writing
    // the picture before it replies.
    ASSERT_TRUE(Read(reply)) << width << "x" << height;
    EXPECT_EQ(Word(reply, 0), 7443u);
    EXPECT_EQ(Word(reply, 4), word4);
    EXPECT_EQ(Word(reply, 8), word8);
    EXPECT_TRUE(std::all_of(reply.begin() + 12, reply.end(), [](uint8_t b) { return b == 0; }));
  }

 private:
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // poll ignores a negative descriptor and would sit out the full 20 s, hence the check of fd
    // first. A hang-up also counts as readable, and the recv that follows then reports it without
    // blocking.
    return fd >= 0 && poll(&p, 1, 20000) == 1;
  }

  int listener_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
};

// A driver buffer: private anonymous memory below 4 GiB, filled with a marker byte.
class LowBuffer {
 public:
  explicit LowBuffer(size_t size, int prot = PROT_READ | PROT_WRITE) : size_(size) {
    // Mapped writable whatever `prot` says, because the marker has to be written first; mprotect
    // then applies the wanted access. On failure base_ stays null, which callers detect through
    // Data().
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(p);
    std::memset(base_, kMarker, size);
    mprotect(base_, size, prot);
  }
  ~LowBuffer() {
    if (base_) munmap(base_, size_);
  }
  static constexpr uint8_t kMarker = 0x5A;
  uintptr_t Address() const { return reinterpret_cast<uintptr_t>(base_); }
  const uint8_t* Data() const { return base_; }
  // Needs a successful mapping that can be read; it scans the whole size given to the constructor.
  bool Untouched() const {
    return std::all_of(base_, base_ + size_, [](uint8_t b) { return b == kMarker; });
  }

 private:
  uint8_t* base_ = nullptr;
  size_t size_;
};

std::shared_ptr<VideoFrame> Picture(int width, int height, std::string data) {
  auto frame = std::make_shared<VideoFrame>();
  frame->width = width;
  frame->height = height;
  frame->data = std::make_shared<std::string>(std::move(data));
  return frame;
}

// Smooth gradients in all three planes, so a nearest-neighbour sample one pixel off changes a
// value by little.
std::shared_ptr<VideoFrame> Gradient(int w, int h) {
  // The ranges keep each sample inside a byte. At 1280x720 the largest luma is 16 + 149 + 59 =
  // 224, the largest U 60 + 119 = 179 and the largest V 60 + 129 = 189.
  std::string yuv(static_cast<size_t>(w) * h * 3 / 2, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) yuv[y * w + x] = static_cast<char>(16 + x * 150 / w + y * 60 / h);
  // U starts at w * h and V a quarter of that further on, at w * h * 5 / 4. This holds for even
  // sizes only.
  const int cw = w / 2, ch = h / 2;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      yuv[w * h + y * cw + x] = static_cast<char>(60 + x * 120 / cw);
      yuv[w * h * 5 / 4 + y * cw + x] = static_cast<char>(60 + y * 130 / ch);
    }
  return Picture(w, h, yuv);
}

std::shared_ptr<VideoFrame> Grey(int w, int h, uint8_t luma) {
  // Chroma 128 is neutral, so filling everything with it and then overwriting the first w * h
  // bytes leaves a picture without colour.
  std::string yuv(static_cast<size_t>(w) * h * 3 / 2, static_cast<char>(128));
  std::fill(yuv.begin(), yuv.begin() + w * h, static_cast<char>(luma));
  return Picture(w, h, yuv);
}

// Blue, green, red of one pixel of a grey level, as libyuv converts it.
std::array<uint8_t, 3> GreyPixel(uint8_t luma) {
  // The smallest I420 picture is 2x2 with one U and one V sample. libyuv's ARGB lies in memory as
  // blue, green, red, alpha, so the first three bytes are already in the order of the driver's
  // buffer.
  const uint8_t y[4] = {luma, luma, luma, luma}, u = 128, v = 128;
  uint8_t argb[16];
  libyuv::I420ToARGB(y, 2, &u, 1, &v, 1, argb, 8, 2, 2);
  return {argb[0], argb[1], argb[2]};
}

// Owns the driver and the service of one test. The driver must be listening and its port stored
// before the service starts, and teardown must end the link before it waits for the service to go.
class VirtualCamTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Marks where the log stands now, so that lines written by earlier tests are not counted in
    // this one.
    logStart_ = LogText().size();
  }
  void TearDown() override {
    // Closing the link first lets a serving thread that waits for a request see the end and stop.
    // Otherwise its reference would keep the service alive and the wait below would fail.
    driver_.reset();
    RuntimeTest::TearDown();  // drops the bus's references
    service_.reset();
    // The serving thread holds the service until it ends.
    EXPECT_TRUE(WaitFor([this] { return weak_.expired(); })) << "serving thread still running";
  }

  FakeDriver& StartWithDriver() {
    driver_ = std::make_unique<FakeDriver>();
    EXPECT_TRUE(driver_->Listening());
    const uint32_t port = driver_->Port();
    WritePort(&port);
    StartService();
    return *driver_;
  }
  void StartService() {
    service_ = std::make_shared<EncodeVirtualCamVideoService>();
    // A weak reference lets teardown see the service destroyed without prolonging its life.
    weak_ = service_;
    service_->Init();
  }

  static void PublishCamera(const std::shared_ptr<VideoFrame>& frame) {
    Bus::Publish(MEDIA_CAMERA_I420, frame, nullptr);
  }

  static std::string LogText() {
    const std::filesystem::path folder = Config().GetString("log.path");
    std::string text;
    // A missing log folder sets this code instead of throwing, and the text is then empty.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      std::ifstream in(entry.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }
  // Occurrences of `text` in the log lines written since the test began.
  size_t LogCount(const std::string& text) const {
    // substr throws when its start lies past the end; the min turns a log that became shorter into
    // an empty text instead.
    const std::string log = LogText().substr(std::min(logStart_, LogText().size()));
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // The serving thread writes its lines on its own schedule, so a line may appear only after the
  // driver has seen the matching reply or close.
  bool WaitForLog(const std::string& text) {
    return WaitFor([&] { return LogCount(text) > 0; });
  }

  std::unique_ptr<FakeDriver> driver_;
  std::shared_ptr<EncodeVirtualCamVideoService> service_;
  std::weak_ptr<EncodeVirtualCamVideoService> weak_;
  size_t logStart_ = 0;
};

constexpr char kRefused[] = "transformation color space failed.";

TEST_F(VirtualCamTest, ServesTheSizesItCanAndRefusesTheRestStillAcknowledging) {
  FakeDriver& driver = StartWithDriver();
  driver.Handshake();
  // Room for the whole picture, so this case can be refused only for its size and not for lack of
  // mapped memory. In the 32768x32768 case, four bytes a pixel make exactly 2^32, which wraps to 0
  // in 32 bits. The short 640x480 buffer has 224 pages where the picture needs 225.
  const size_t kBig = size_t{3840} * 2162 * 3;
  struct Case {
    const char* what;
    int width, height;
    size_t room;   // bytes mapped for the buffer (0: none)
    int prot;
    bool served;
  } cases[] = {
      {"640x480, black before any picture", 640, 480, 640 * 480 * 3, PROT_READ | PROT_WRITE, true},
      {"3840x2160", 3840, 2160, size_t{3840} * 2160 * 3, PROT_READ | PROT_WRITE, true},
      {"3840x2162, beyond the work buffers", 3840, 2162, kBig, PROT_READ | PROT_WRITE, false},
      {"32768x32768, 0 in 32-bit arithmetic", 32768, 32768, 4096, PROT_READ | PROT_WRITE, false},
      {"width 0", 0, 480, 4096, PROT_READ | PROT_WRITE, false},
      {"height -1", 640, -1, 4096, PROT_READ | PROT_WRITE, false},
      {"null address", 640, 480, 0, 0, false},
      {"buffer smaller than the picture", 640, 480, 640 * 480 * 3 - 4096, PROT_READ | PROT_WRITE,
       false},
      {"read-only buffer", 64, 48, 64 * 48 * 3, PROT_READ, false},
  };
  // A running total compared for equality: a served case that logs a refusal fails, and so does a
  // refused case that logs none.
  size_t refusals = 0;
  uint32_t word = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<LowBuffer> buffer;
    if (c.room) {
      buffer = std::make_unique<LowBuffer>(c.room, c.prot);
      ASSERT_NE(buffer->Data(), nullptr) << "no memory below 4 GiB";
      ASSERT_LT(buffer->Address(), uintptr_t{1} << 32);
    }
    // The two echoed words differ from case to case, so a reply left over from an earlier request
    // would not match.
    driver.Fill(c.width, c.height, buffer ? buffer->Address() : 0, word, ~word);
    ++word;
    if (!c.served) ++refusals;
    EXPECT_TRUE(WaitFor([&] { return LogCount(kRefused) == refusals; })) << LogCount(kRefused);
    if (!buffer) continue;
    if (c.served)  // black converts to zero bytes exactly
      EXPECT_TRUE(std::all_of(buffer->Data(), buffer->Data() + c.room,
                              [](uint8_t b) { return b == 0; }));
    else
      EXPECT_TRUE(buffer->Untouched());
  }
}

TEST_F(VirtualCamTest, UnmappedOrSharedMemoryIsRefusedNotWritten) {
  FakeDriver& driver = StartWithDriver();
  driver.Handshake();
  // The temporary is destroyed at the end of this statement, leaving an address that was valid and
  // no longer is. The request using it must come before the next low mapping, which might get the
  // same place.
  uintptr_t unmapped;
  { unmapped = LowBuffer(4096).Address(); }
  driver.Fill(16, 16, unmapped);
  // This page is readable and writable and has room for the 16 * 16 * 3 = 768 bytes, so being
  // shared is what sets it apart from the buffers that are served.
  void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_32BIT,
                      -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  std::memset(shared, LowBuffer::kMarker, 4096);
  driver.Fill(16, 16, reinterpret_cast<uintptr_t>(shared));
  EXPECT_TRUE(WaitFor([&] { return LogCount(kRefused) == 2; }));
  const auto* bytes = static_cast<const uint8_t*>(shared);
  EXPECT_TRUE(std::all_of(bytes, bytes + 4096, [](uint8_t b) { return b == LowBuffer::kMarker; }));
  munmap(shared, 4096);
}

TEST_F(VirtualCamTest, PixelsMatchFfmpegAndRowsAreBottomUp) {
  const int sw = 1280, sh = 720;
  const auto source = Gradient(sw, sh);
  const std::string folder = corvane_test::kRuntime->Folder() + "/vcam";
  std::filesystem::create_directories(folder);
  // The unnamed stream closes at the end of the statement, so the file is complete before ffmpeg
  // reads it.
  std::ofstream(folder + "/src.yuv", std::ios::binary) << *source->data;

  FakeDriver& driver = StartWithDriver();
  driver.Handshake();
  // ffmpeg and libyuv round the colour matrix differently and pick the nearest chroma sample
  // with another phase; on these gradients the largest difference measured is 3 unscaled and 4 scaled.
  const int kTolerance = 4;
  // Covers shrinking, no scaling, enlarging and a change of aspect ratio, 800x600 being 4:3
  // against the source's 16:9.
  for (auto size : {std::pair<int, int>{640, 480}, {1280, 720}, {1920, 1080}, {800, 600}}) {
    const int w = size.first, h = size.second;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::string out = folder + "/out.bgr";
    const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -i " +
                                folder + "/src.yuv -vf scale=" + std::to_string(w) + ":" +
                                std::to_string(h) + ":flags=neighbor,vflip -pix_fmt bgr24 " +
                                "-f rawvideo " + out;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(expected.size(), size_t(w) * h * 3);

    LowBuffer buffer(expected.size());
    PublishCamera(source);
    driver.Fill(w, h, buffer.Address());
    int worst = 0;
    // The expected bytes are char, which may be signed: 200 would read as -56 without the step
    // through uint8_t.
    for (size_t i = 0; i < expected.size(); ++i)
      worst = std::max(worst, std::abs(int(buffer.Data()[i]) - int(uint8_t(expected[i]))));
    EXPECT_LE(worst, kTolerance);

    if (w == sw && h == sh) {
      // Unscaled, the first row written is exactly the bottom source row, not mirrored.
      std::vector<uint8_t> argb(size_t(sw) * sh * 4);
      const auto* yuv = reinterpret_cast<const uint8_t*>(source->data->data());
      libyuv::I420ToARGB(yuv, sw, yuv + sw * sh, sw / 2, yuv + sw * sh * 5 / 4, sw / 2,
                         argb.data(), sw * 4, sw, sh);
      size_t mismatches = 0;
      // Buffer row 0 is compared with source row 719, and so on upwards. The buffer has three
      // bytes a pixel and libyuv's picture four, so the alpha byte is skipped.
      for (int row = 0; row < sh; ++row)
        for (int x = 0; x < sw; ++x)
          for (int c = 0; c < 3; ++c)
            mismatches += buffer.Data()[(size_t(row) * sw + x) * 3 + c] !=
                          argb[(size_t(sh - 1 - row) * sw + x) * 4 + c];
      EXPECT_EQ(mismatches, 0u);
    }
  }
}

TEST_F(VirtualCamTest, NewestWaitingPictureAtEachRequestAtMostThreeWaitLastOneRepeated) {
  FakeDriver& driver = StartWithDriver();
  driver.Handshake();
  LowBuffer buffer(32 * 16 * 3);
  // The pictures here are one flat grey, so the first pixel speaks for the whole buffer, whatever
  // the scaling or row order.
  auto served = [&] {
    driver.Fill(32, 16, buffer.Address());
    return std::array<uint8_t, 3>{buffer.Data()[0], buffer.Data()[1], buffer.Data()[2]};
  };
  EXPECT_EQ(served(), (std::array<uint8_t, 3>{0, 0, 0}));
  // Published while the service waits for the next request (given time to get there): that
  // request gets it, not the state at the end of the previous one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  PublishCamera(Grey(64, 32, 200));
  EXPECT_EQ(served(), GreyPixel(200));
  EXPECT_EQ(served(), GreyPixel(200)) << "camera stopped: the last picture again";

  // Nothing is requested between these four, so they compete for three places. The first three are
  // then served oldest first, one per request, and 250 is the one lost.
  for (uint8_t level : {50, 100, 150, 250}) PublishCamera(Grey(64, 32, level));
  EXPECT_EQ(served(), GreyPixel(50));
  EXPECT_EQ(served(), GreyPixel(100));
  EXPECT_EQ(served(), GreyPixel(150));
  EXPECT_EQ(served(), GreyPixel(150)) << "the fourth picture was dropped";
}

TEST_F(VirtualCamTest, RefusedHandshakeEndsTheFeed) {
  FakeDriver& driver = StartWithDriver();
  driver.Handshake(false);
  Message request{};
  // The result is ignored because the service may already have closed its end. The request is
  // there to tempt it into a reply, which ClosedByPeer would notice.
  driver.Send(request);
  EXPECT_TRUE(driver.ClosedByPeer()) << "something was sent after the refusal";
  EXPECT_TRUE(WaitForLog("verifyRet.bOk false"));
}

TEST_F(VirtualCamTest, ClosedDriverEndsServingWithOneLine) {
  FakeDriver& driver = StartWithDriver();
  driver.Handshake();
  LowBuffer buffer(16 * 16 * 3);
  driver.Fill(16, 16, buffer.Address());
  driver.Close();
  EXPECT_TRUE(WaitForLog("virtual cam driver link closed, serving ends."));
  // Drops the bus's references early. Once service_ is released and weak_ has expired, the serving
  // thread has ended and can log nothing more, so the count below is final. The test's own
  // TearDown still follows, so the base TearDown runs twice.
  RuntimeTest::TearDown();
  service_.reset();
  EXPECT_TRUE(WaitFor([this] { return weak_.expired(); }));
  EXPECT_EQ(LogCount("read VCAM_FILL_PACKET err"), 1u);
}

TEST_F(VirtualCamTest, NoDriverLogsTheFailureAndPicturesStillFlow) {
  uint32_t port;
  { port = FakeDriver().Port(); }  // free, and nothing listens on it any more
  WritePort(&port);
  StartService();
  EXPECT_TRUE(WaitForLog("connect driver tcp server error!"));
  EXPECT_EQ(LogCount("virtual cam driver port:" + std::to_string(port)), 1u);
  // With no link there is nobody to request pictures, yet published ones must still reach the
  // service's queue, where PopCameraFrame finds one.
  for (int i = 0; i < 5; ++i) PublishCamera(Grey(16, 16, 100));
  EXPECT_EQ(service_->PopCameraFrame() != nullptr, true);
}

TEST_F(VirtualCamTest, MissingPortValueMeans3655) {
  WritePort(nullptr);
  // StartWithDriver cannot be used here, since it would store a PORT value. The listener must
  // still exist before the service starts, or its connection attempt would find nobody.
  driver_ = std::make_unique<FakeDriver>(3655);
  if (!driver_->Listening()) GTEST_SKIP() << "port 3655 is in use on this machine";
  StartService();
  driver_->Handshake();
  EXPECT_TRUE(WaitForLog("virtual cam driver port:3655"));
}

}  // namespace
