/*
 * Keeps the table of pretend cameras and runs each open one on its own thread. The table comes
 * from the environment, a file or a test's call, and g_mutex guards it; callers work on a copy
 * that shares the entries. An open camera holds its entry too, so a control set through the table
 * reaches the running thread by way of the entry's atomics, and the entry outlives its removal
 * from the table. The thread waits for the next due time, checks the entry, draws a picture and
 * hands it to the callback, until the session is destroyed.
 */
#include <json/json.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "log.h"
#include "platform/os/text.h"
#include "synthetic.h"
#include "voxa_camera_capture/frame_barcode.h"

namespace voxa::camera_capture {
namespace synthetic {
namespace {

// A listed camera with the controls a running capture reads at every picture.
struct Entry {
  // The atomics start from the device's settings and may then move away from them; device itself
  // never changes, so comparisons with the file go by what was parsed.
  explicit Entry(const Device& d)
      : device(d), stalled(false), fault(d.fault), open(d.open), listed(true) {}
  const Device device;
  std::atomic<bool> stalled;
  std::atomic<FrameFault> fault;
  std::atomic<OpenBehaviour> open;
  std::atomic<bool> listed;  // cleared when the table file no longer lists it: unplugged
};

using Table = std::vector<std::shared_ptr<Entry>>;

// What identifies one version of the table file; a missing file is a version too.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           mtimeNs == o.mtimeNs;
  }
};

std::mutex g_mutex;
bool g_loaded = false;  // guarded by g_mutex
Table g_table;          // guarded by g_mutex
std::string g_file;     // guarded by g_mutex; the table file of "@<path>", empty otherwise
FileStamp g_stamp;      // guarded by g_mutex; the version of g_file that g_table holds

// A path that cannot be examined gives the default stamp, so a missing file stays equal to itself
// and is not handled again at each look.
FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

std::string ReadFile(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "re")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// The extra %c catches trailing text: "640x480" fills two fields and passes, "640x480p" fills
// three and "640" one, and both are refused.
bool ParseSize(const std::string& text, Resolution* size) {
  unsigned w = 0;
  unsigned h = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0) return false;
  *size = {w, h};
  return true;
}

// A table as VOXA_SYNTHETIC_CAMERAS or its file holds it; a malformed entry is logged and left
// out.
std::vector<Device> ParseTable(const std::string& text) {
  const char* value = text.c_str();
  while (*value == ' ' || *value == '\n' || *value == '\t' || *value == '\r') ++value;
  if (!*value || std::strcmp(value, "0") == 0 || std::strncmp(value, "0\n", 2) == 0) return {};
  // Whatever else does not start an array counts as a plain "on", not just "1".
  if (value[0] != '[') {
    return {Device{L"Synthetic Camera", L"synthetic:0", DefaultSizes(), OpenBehaviour::kOpen,
                   FrameFault::kNone, -1}};
  }
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(value, text.c_str() + text.size(), &root, &errors) || !root.isArray()) {
    internal::g_log.Format(__LINE__, "synthetic", 3, "VOXA_SYNTHETIC_CAMERAS is no JSON array: %s",
                           errors.c_str());
    return {};
  }
  std::vector<Device> devices;
  for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
    const Json::Value& item = root[i];
    if (!item.isObject() || !item["name"].isString()) {
      internal::g_log.Format(__LINE__, "synthetic", 3, "synthetic camera %u has no name", i);
      continue;
    }
    Device d;
    d.name = Platform::FromUtf8(item["name"].asString());
    // The default id counts positions in the array, skipped entries included: after a nameless
    // first entry, the second is still "synthetic:1".
    d.id = Platform::FromUtf8(item.get("id", "synthetic:" + std::to_string(i)).asString());
    // An array in which no size can be read leaves the list empty, and then each open is refused;
    // the defaults apply only when there is no array.
    if (item.isMember("sizes") && item["sizes"].isArray()) {
      for (const Json::Value& s : item["sizes"]) {
        Resolution size{};
        if (s.isString() && ParseSize(s.asString(), &size)) d.sizes.push_back(size);
      }
    } else {
      d.sizes = DefaultSizes();
    }
    const std::string open = item.get("open", "ok").asString();
    d.open = open == "in_use" ? OpenBehaviour::kInUse
             : open == "failed" ? OpenBehaviour::kFailed : OpenBehaviour::kOpen;
    const std::string frame = item.get("frame", "ok").asString();
    d.fault = frame == "null" ? FrameFault::kNullData
              : frame == "empty" ? FrameFault::kEmpty
              : frame == "short" ? FrameFault::kShort : FrameFault::kNone;
    d.stallAfter = item.get("stall_after", -1).asInt64();
    devices.push_back(std::move(d));
  }
  return devices;
}

// The environment's table; with "@<path>" the file's, and `file` names it (empty otherwise).
std::vector<Device> ReadEnvironment(std::string* file, FileStamp* stamp) {
  file->clear();
  const char* value = std::getenv("VOXA_SYNTHETIC_CAMERAS");
  if (!value) return {};
  if (value[0] != '@') return ParseTable(value);
  *file = value + 1;
  *stamp = StampOf(*file);
  // The stamp was taken before the file is read, here as in RefreshFromFile: should the file be
  // replaced in between, the older stamp makes the next look read again.
  return stamp->exists ? ParseTable(ReadFile(*file)) : std::vector<Device>{};
}

bool SameDevice(const Device& a, const Device& b) {
  if (a.name != b.name || a.id != b.id || a.open != b.open || a.fault != b.fault ||
      a.stallAfter != b.stallAfter || a.sizes.size() != b.sizes.size())
    return false;
  for (size_t i = 0; i < a.sizes.size(); ++i) {
    if (a.sizes[i].width != b.sizes[i].width || a.sizes[i].height != b.sizes[i].height) return false;
  }
  return true;
}

Table MakeTable(const std::vector<Device>& devices) {
  Table table;
  for (const Device& d : devices) table.push_back(std::make_shared<Entry>(d));
  return table;
}

// Reads the table file again when it changed (g_mutex held). A camera listed as before keeps its
// entry, so an open one runs on; one that is gone or changed is unplugged.
void RefreshFromFile() {
  const FileStamp stamp = StampOf(g_file);
  if (stamp == g_stamp) return;
  g_stamp = stamp;
  Table table;
  for (const Device& d : stamp.exists ? ParseTable(ReadFile(g_file)) : std::vector<Device>{}) {
    // Each old entry can be taken once, as it is reset when kept: of two equal cameras in the
    // file, the second gets the next equal entry or a new one and never shares the first one's
    // controls.
    auto kept = std::find_if(g_table.begin(), g_table.end(),
                             [&d](const auto& e) { return e && SameDevice(e->device, d); });
    if (kept != g_table.end()) {
      table.push_back(*kept);
      kept->reset();
    } else {
      table.push_back(std::make_shared<Entry>(d));
    }
  }
  // What was not taken over is unplugged. The flag is never set again, so a camera put back in the
  // file gets a new entry and has to be opened anew.
  for (const auto& gone : g_table) {
    if (gone) gone->listed = false;
  }
  g_table.swap(table);
}

// Loads the environment's table on first use, and later looks at the file if there is one. The
// returned copy holds shared pointers, so callers can walk it without the lock while another
// thread swaps the table.
Table CurrentTable() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_loaded) {
    g_table = MakeTable(ReadEnvironment(&g_file, &g_stamp));
    g_loaded = true;
  } else if (!g_file.empty()) {
    RefreshFromFile();
  }
  return g_table;
}

std::shared_ptr<Entry> Find(const std::wstring& id) {
  for (const auto& entry : CurrentTable()) {
    if (entry->device.id == id) return entry;
  }
  return nullptr;
}

}  // namespace

std::vector<Resolution> DefaultSizes() {
  return {{1920, 1080}, {1280, 720}, {800, 600}, {640, 480}, {320, 240}};
}

void SetDevices(const std::vector<Device>& devices) {
  Table table = MakeTable(devices);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_table.swap(table);
  // Without a file name CurrentTable stops refreshing; otherwise the file could replace this
  // table.
  g_file.clear();
  g_loaded = true;
}

// All entries are made new, even for cameras listed as before: a session opened earlier keeps its
// old entry, which SetStalled and SetFrameFault no longer reach by id.
void UseEnvironmentDevices() {
  std::string file;
  FileStamp stamp;
  Table table = MakeTable(ReadEnvironment(&file, &stamp));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_table.swap(table);
  g_file = file;
  g_stamp = stamp;
  g_loaded = true;
}

bool SetStalled(const std::wstring& id, bool stalled) {
  const auto entry = Find(id);
  if (entry) entry->stalled = stalled;
  return entry != nullptr;
}

bool SetFrameFault(const std::wstring& id, FrameFault fault) {
  const auto entry = Find(id);
  if (entry) entry->fault = fault;
  return entry != nullptr;
}

bool SetOpenBehaviour(const std::wstring& id, OpenBehaviour open) {
  const auto entry = Find(id);
  if (entry) entry->open = open;
  return entry != nullptr;
}

}  // namespace synthetic

namespace internal {
namespace {

using synthetic::Entry;
using synthetic::FrameFault;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

class SyntheticSession : public Session {
 public:
  // The buffer holds one I420 picture, a full luma plane and two quarter-size chroma planes:
  // 640x480 needs 460800 bytes.
  SyntheticSession(std::shared_ptr<Entry> entry, const CameraConfig& config)
      : entry_(std::move(entry)), config_(config),
        frame_(static_cast<size_t>(config.width) * config.height * 3 / 2) {
    if (const char* path = std::getenv("VOXA_SYNTHETIC_CAMERA_STAMPS"); path && *path) {
      stamps_ = std::fopen(path, "ae");
      if (!stamps_) {
        g_log.Format(__LINE__, "SyntheticSession", 2, "cannot open the stamp file %s", path);
      }
    }
    // Started last, because Run uses the buffer and stamps_ without a lock.
    thread_ = std::thread([this] { Run(); });
  }

  // The flag is set under the mutex so that the thread cannot miss the wake-up between its test
  // and its wait. Joining waits for a running callback, so the session must not be destroyed from
  // inside that callback; the stamp file is closed after the last write.
  ~SyntheticSession() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (stamps_) std::fclose(stamps_);
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "camera-capture");
    const int width = static_cast<int>(config_.width);
    const int height = static_cast<int>(config_.height);
    const int fps = config_.fps > 0 && config_.fps <= 120 ? config_.fps : 15;
    const auto period = std::chrono::nanoseconds(1000000000LL / fps);
    auto due = std::chrono::steady_clock::now();
    auto nextLook = due;
    int64_t delivered = 0;
    // number goes up at each due time, delivered or not, so a resumed camera shows a gap in its
    // numbers; delivered counts callbacks alone.
    for (uint32_t number = 0;; ++number) {
      due += period;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
      }
      // A late thread takes the next picture at once but does not try to catch up.
      const auto now = std::chrono::steady_clock::now();
      // At 25 pictures a second, waking 100 ms late moves the schedule to now, with the next
      // picture 40 ms later; 10 ms late leaves it alone, and the next wait is shorter.
      if (now > due + period) due = now;
      // The table file is looked at twice a second, so an unplugged camera goes quiet at once.
      if (now >= nextLook) {
        // The result is not needed: the call refreshes the table and may clear listed on this
        // entry.
        synthetic::CurrentTable();
        nextLook = now + std::chrono::milliseconds(500);
      }
      if (!entry_->listed) continue;
      const int64_t stall_after = entry_->device.stallAfter;
      // With a limit of 30, numbers 0 to 29 are delivered if nothing else stalls the camera.
      if (entry_->stalled || (stall_after >= 0 && delivered >= stall_after)) continue;
      DrawSyntheticPicture(frame_.data(), width, height, number);
      uint8_t* data = frame_.data();
      unsigned size = static_cast<unsigned>(frame_.size());
      // Only the pointer or the size handed on is changed; width and height still describe a whole
      // picture. A short 640x480 picture reports 307200 bytes.
      switch (entry_->fault.load()) {
        case FrameFault::kNone: break;
        case FrameFault::kNullData: data = nullptr; break;
        case FrameFault::kEmpty: size = 0; break;
        case FrameFault::kShort: size = static_cast<unsigned>(width) * height; break;
      }
      const int64_t time_ns = MonotonicNs();
      // data points into frame_, which the next picture overwrites, so it holds this picture only
      // until the callback returns.
      config_.callback(data, size, width, height, time_ns / 1000, number, nullptr);
      ++delivered;
      if (stamps_) {
        // The time was taken before the callback, and the flush lets another process read the line
        // while the camera runs.
        std::fprintf(stamps_, "%u %lld\n", number, static_cast<long long>(time_ns));
        std::fflush(stamps_);
      }
    }
  }

  const std::shared_ptr<Entry> entry_;
  const CameraConfig config_;
  std::vector<uint8_t> frame_;
  std::FILE* stamps_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

std::vector<synthetic::Device> SyntheticDevices() {
  std::vector<synthetic::Device> devices;
  for (const auto& entry : synthetic::CurrentTable()) devices.push_back(entry->device);
  return devices;
}

OpenOutcome OpenSynthetic(const std::wstring& id, const CameraConfig& config) {
  const auto entry = synthetic::Find(id);
  if (!entry) return {kOpenFailed, nullptr};
  // The behaviour is tested before the size, so a camera in use says so for an unsupported size
  // too.
  switch (entry->open.load()) {
    case synthetic::OpenBehaviour::kInUse: return {kOpenInUse, nullptr};
    case synthetic::OpenBehaviour::kFailed: return {kOpenFailed, nullptr};
    case synthetic::OpenBehaviour::kOpen: break;
  }
  const auto& sizes = entry->device.sizes;
  const bool supported = std::any_of(sizes.begin(), sizes.end(), [&config](const Resolution& r) {
    return r.width == config.width && r.height == config.height;
  });
  // Odd sizes are refused even when listed, as chroma is halved both ways; the combined value has
  // its lowest bit set when either side is odd, as with 641x480.
  if (!supported || (config.width | config.height) & 1) {
    g_log.Format(__LINE__, "OpenSynthetic", 3, "synthetic camera does not deliver %ux%u",
                 config.width, config.height);
    return {kOpenFailed, nullptr};
  }
  return {kOpenSuccess, std::make_unique<SyntheticSession>(entry, config)};
}

void DrawSyntheticPicture(uint8_t* dst, int width, int height, uint32_t number) {
  // Eight bars that move 8 pixels a picture, below the barcode band.
  static constexpr uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16},
                                          {145, 54, 34},   {106, 202, 222}, {81, 90, 240},
                                          {41, 240, 110},  {16, 128, 128}};
  const int bar_width = std::max(width / 8, 1);
  // The product is taken in 64 bits, as 32 would wrap from number 2^29 on and could make the
  // pattern jump. At width 320 the shift returns to 0 after 40 pictures.
  const int shift = static_cast<int>((static_cast<uint64_t>(number) * 8) % static_cast<uint64_t>(width));
  uint8_t* y_plane = dst;
  uint8_t* u_plane = y_plane + static_cast<size_t>(width) * height;
  uint8_t* v_plane = u_plane + static_cast<size_t>(width / 2) * (height / 2);
  std::vector<uint8_t> row_y(width);
  std::vector<uint8_t> row_u(width / 2);
  std::vector<uint8_t> row_v(width / 2);
  // Bar widths are rounded down, and the last % 8 wraps the columns left over: at width 100 bars
  // are 12 wide and position 99 gives 8, so bar 0.
  for (int x = 0; x < width; ++x) row_y[x] = kBars[((x + shift) % width) / bar_width % 8][0];
  for (int x = 0; x < width / 2; ++x) {
    const auto& bar = kBars[((2 * x + shift) % width) / bar_width % 8];
    row_u[x] = bar[1];
    row_v[x] = bar[2];
  }
  for (int y = 0; y < height; ++y) std::memcpy(y_plane + static_cast<size_t>(y) * width, row_y.data(), width);
  for (int y = 0; y < height / 2; ++y) {
    std::memcpy(u_plane + static_cast<size_t>(y) * (width / 2), row_u.data(), width / 2);
    std::memcpy(v_plane + static_cast<size_t>(y) * (width / 2), row_v.data(), width / 2);
  }
  DrawFrameBarcode(y_plane, width, width, height, number);
  // Neutral chroma under the barcode, so that it reads the same in colour.
  const int band_rows = (height / 10 > 0 ? height / 10 : height) / 2 + 1;
  // For 1080 rows, 55 chroma rows cover 110 luma rows, just past the band of 108; the minimum
  // keeps tiny pictures inside the plane, as height 8 would give 5 of 4 rows.
  for (int y = 0; y < std::min(band_rows, height / 2); ++y) {
    std::memset(u_plane + static_cast<size_t>(y) * (width / 2), 128, width / 2);
    std::memset(v_plane + static_cast<size_t>(y) * (width / 2), 128, width / 2);
  }
}

}  // namespace internal
}  // namespace voxa::camera_capture
