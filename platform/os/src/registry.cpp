/*
 * Keeps a registry as folders on disk: each stored key is a folder below its hive, with its values
 * in one tab-separated file inside. OpenOrCreate walks a path folder by folder and hands out a
 * RegistryKey, which later calls copy through Resolve before they work on it. Stored values are
 * read from disk on each call and changed under the hive's flock, which lets processes share a
 * hive. Some machine keys absent from the store are answered from a read-only snapshot of system
 * data. g_keysMutex guards only the live handles and is not held during file work.
 */
#include "platform/os/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/os/environment.h"
#include "platform/os/last_error.h"
#include "platform/os/platform_root.h"
#include "platform/os/session.h"
#include "platform/os/text.h"

namespace Platform {

// A null name passed to the Reg calls becomes the empty name, which therefore stands for the key's
// default value. The data is raw bytes, including any terminator the writer passed.
struct Value {
  std::string name;  // case kept
  uint32_t type = kRegNone;
  std::string data;
};

// Filled by SyntheticMachineKey and copied into the key, so an open handle keeps its answers even
// if interfaces come or go.
struct SyntheticNode {
  std::vector<std::string> subKeys;
  std::vector<Value> values;
};

// What a handle points to, unless it is a predefined root. sam holds the rights asked for at
// opening; the write calls test kKeySetValue in it.
struct RegistryKey {
  std::string hiveDir;
  std::string relDir;  // encoded folder path below hiveDir, "" for the hive's root
  uint32_t sam = 0;
  bool synthetic = false;
  SyntheticNode node;  // for synthetic keys, taken when opened
};

namespace {

// EncodeName escapes a leading '@', so no key folder can take one of these names.
constexpr char kValuesFile[] = "@values";
constexpr char kLockFile[] = "@lock";

std::mutex g_keysMutex;
std::set<RegistryKey*>& LiveKeys() {  // guarded by g_keysMutex
  // The set is never freed, so handles can still be closed while static objects are being
  // destroyed at exit.
  static auto* keys = new std::set<RegistryKey*>();
  return *keys;
}

// Two names are the same when their folded forms are equal, so both sides of a comparison must
// pass through here. towupper follows the process's locale, which decides how far letters outside
// ASCII fold.
std::string FoldCase(const std::string& name) {
  std::wstring wide = FromUtf8(name);
  for (wchar_t& c : wide) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return AsciiLower(ToUtf8(wide));
}

// '%' is escaped whatever the rule says, or DecodeName could not tell an escape from plain text.
// The position lets a rule apply to the first character alone.
std::string PercentEncode(const std::string& text, bool (*escape)(char c, size_t at)) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' || escape(c, i)) {
      // Percent sign, two digits and terminator fill the four bytes exactly. The cast matters for
      // bytes above 0x7F, which as negative chars would print as eight digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Key names may hold any character but "\": keep them legal and distinct as folder names.
std::string EncodeName(const std::string& name) {
  // "a/b" becomes "a%2Fb" and "@values" becomes "%40values". Escaping a leading dot keeps ".."
  // from climbing out of the hive and keeps ListSubKeys from skipping the key.
  return PercentEncode(name, [](char c, size_t at) {
    return c == '/' || (at == 0 && (c == '@' || c == '.'));
  });
}

std::string DecodeName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // A '%' with fewer than two characters behind it is kept as it stands.
    if (name[i] == '%' && i + 2 < name.size()) {
      out += static_cast<char>(std::strtol(name.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// Value names stand in one tab-separated line of the value file.
std::string EscapeField(const std::string& text) {
  return PercentEncode(text, [](char c, size_t) { return c == '\t' || c == '\n' || c == '\r'; });
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep both indexes within 0 to 15: 0xAF gives "af".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An odd length or a pair that is not read to its end fails, perhaps with part of the bytes
// already stored. Empty text is valid and means a value without data.
bool FromHex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const long b = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    *bytes += static_cast<char>(b);
  }
  return true;
}

// A line holds type, escaped name and hex data: "4", "Count" and "01000000", split by tabs, are a
// four-byte value of type 4. Lines that do not parse are skipped, and a missing file reads as no
// values.
std::vector<Value> ReadValues(const std::string& dir) {
  std::vector<Value> values;
  std::ifstream in(dir + "/" + kValuesFile, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t');
    // Passing npos on lets the one test below catch a missing first or second tab.
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    Value v;
    v.type = static_cast<uint32_t>(std::strtoul(line.substr(0, a).c_str(), nullptr, 10));
    v.name = DecodeName(line.substr(a + 1, b - a - 1));
    if (!FromHex(line.substr(b + 1), &v.data)) continue;
    values.push_back(std::move(v));
  }
  return values;
}

// Replaces the whole file. The text goes to a temporary file that is renamed over the old one, so
// a reader finds the old list or the new one but no mixture. Callers hold the exclusive hive lock
// from reading the list until this returns.
LSTATUS WriteValues(const std::string& dir, const std::vector<Value>& values) {
  std::ostringstream out;
  for (const auto& v : values) out << v.type << '\t' << EscapeField(v.name) << '\t' << ToHex(v.data) << '\n';
  const std::string text = out.str();
  std::ostringstream tmpName;
  // Process and thread id in the name keep two writers from filling the same temporary file.
  tmpName << dir << "/" << kValuesFile << ".tmp." << getpid() << "."
          << std::hash<std::thread::id>()(std::this_thread::get_id());
  const std::string tmp = tmpName.str();
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<LSTATUS>(ErrorFromErrno(errno));
  // Each failure's errno is kept right after its call; a short write sets none.
  const ssize_t n = write(fd, text.data(), text.size());
  int err = n < 0 ? errno : (n == static_cast<ssize_t>(text.size()) ? 0 : EIO);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (err == 0 && fsync(fd) != 0) err = errno;
  const bool written = err == 0;
  close(fd);
  if (!written || rename(tmp.c_str(), (dir + "/" + kValuesFile).c_str()) != 0) {
    // Taken before unlink, which may overwrite errno. After a failed write the rename was not
    // tried, so err holds the reason.
    const int failure = written ? errno : err;
    unlink(tmp.c_str());
    return static_cast<LSTATUS>(ErrorFromErrno(failure ? failure : EIO));
  }
  return kErrorSuccess;
}

// Holds the hive's flock for the length of one operation.
class HiveLock {
 public:
  // A privileged reader opens user hives: a planted link must not make it create or open files
  // elsewhere.
  HiveLock(const std::string& hiveDir, bool exclusive) {
    const std::string path = hiveDir + "/" + kLockFile;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A reader without write permission can still lock through a read-only descriptor. ELOOP means
    // that the path is a link, which is not tried again.
    if (fd_ < 0 && errno != ELOOP) fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) {
      // Each HiveLock opens the file itself, and flock treats separate opens as rivals even within
      // one thread. Taking a second lock on a hive while holding its exclusive one would wait
      // forever.
      while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor and so release the lock too early.
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

 private:
  int fd_ = -1;
};

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sub-key folders of `dir`: (decoded name, folder name), in case-folded order.
std::vector<std::pair<std::string, std::string>> ListSubKeys(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> keys;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return keys;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Passes over the dot entries and the store's own files. Keys whose names begin with these
    // characters are stored escaped and so are not lost.
    if (name.empty() || name[0] == '.' || name[0] == '@') continue;
    if (IsDir(dir + "/" + name)) keys.emplace_back(DecodeName(name), name);
  }
  closedir(d);
  // readdir promises no order; sorting gives RegEnumKeyExW a steady index as long as the keys stay
  // the same.
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return FoldCase(a.first) < FoldCase(b.first); });
  return keys;
}

// Returns the folder as it is stored, not as asked for: a key made as "Foo" is found by "FOO" and
// gives "Foo". All sub-keys are compared because the file system itself may tell cases apart.
// Empty means no match.
std::string FindChild(const std::string& dir, const std::string& name) {
  const std::string folded = FoldCase(name);
  for (const auto& [decoded, folder] : ListSubKeys(dir)) {
    if (FoldCase(decoded) == folded) return folder;
  }
  return std::string();
}

// Empty parts are dropped, so leading, doubled and trailing backslashes do no harm. A null or
// empty path gives no parts and means the key itself.
std::vector<std::string> SplitPath(const wchar_t* subKey) {
  std::vector<std::string> parts;
  if (subKey == nullptr) return parts;
  std::string path = ToUtf8(subKey);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The null result is how Resolve and RegCloseKey tell a handle from OpenOrCreate apart from a
// predefined root.
const char* RootName(uintptr_t root) {
  switch (root) {
    case kHkeyClassesRoot: return "HKEY_CLASSES_ROOT";
    case kHkeyCurrentUser: return "HKEY_CURRENT_USER";
    case kHkeyLocalMachine: return "HKEY_LOCAL_MACHINE";
    case kHkeyUsers: return "HKEY_USERS";
    case kHkeyPerformanceData: return "HKEY_PERFORMANCE_DATA";
    case kHkeyCurrentConfig: return "HKEY_CURRENT_CONFIG";
    default: return nullptr;
  }
}

std::string MachineBase() {
  const std::string root = PlatformRoot();
  return root.empty() ? std::string("/var/lib/vorlan/registry") : root + "/registry";
}

std::string UserHive(uint32_t uid) {
  const std::string root = PlatformRoot();
  // With a platform root set, user hives lie beside the machine's, named after the account or, if
  // it has no name, its number. Otherwise each user's hive lies in that user's own configuration
  // folder.
  if (!root.empty()) {
    std::string name = UserNameOf(uid);
    if (name.empty()) name = std::to_string(uid);
    return MachineBase() + "/HKEY_USERS/" + EncodeName(name);
  }
  // The environment describes only the user this process runs as; for others the home folder comes
  // from the account database.
  const std::string config =
      uid == static_cast<uint32_t>(geteuid()) ? UserConfigDir() : HomeDirOf(uid) + "/.config";
  // "/.config" alone means that HomeDirOf found nothing; the empty result makes the callers fail
  // instead of using a folder at the file system's root.
  return config.empty() || config == "/.config" ? std::string() : config + "/vorlan/registry";
}

// The key a handle stands for: predefined roots become the root of their hive.
bool Resolve(HKEY key, RegistryKey* out) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(key);
  if (const char* name = RootName(value)) {
    out->hiveDir = value == kHkeyCurrentUser ? UserHive(static_cast<uint32_t>(geteuid()))
                                             : MachineBase() + "/" + name;
    out->relDir.clear();
    // A root carries read and write rights from the start; the file permissions still decide
    // whether a write succeeds.
    out->sam = kKeyRead | kKeyWrite;
    out->synthetic = false;
    return !out->hiveDir.empty();
  }
  // The pointer is looked up before it is followed, so a closed or unknown handle is refused.
  // Copying under the mutex keeps RegCloseKey from deleting the key meanwhile; afterwards the
  // caller works on its own copy.
  std::lock_guard<std::mutex> lock(g_keysMutex);
  if (LiveKeys().count(key) == 0) return false;
  *out = *key;
  return true;
}

bool IsMachineHive(const RegistryKey& key) {
  return key.hiveDir == MachineBase() + "/HKEY_LOCAL_MACHINE";
}

std::vector<std::string> NetworkInterfaces() {
  std::vector<std::pair<int, std::string>> found;
  DIR* d = opendir("/sys/class/net");
  if (d == nullptr) return {};
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::ifstream in("/sys/class/net/" + name + "/ifindex");
    int index = 0;
    in >> index;
    found.emplace_back(index, name);
  }
  closedir(d);
  // Ordering by kernel index gives each interface a steady position, from which
  // SyntheticMachineKey makes its sub-key name.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(f.second);
  return names;
}

// The terminator is part of the data: with a 4-byte wchar_t, "ab" gives 12 bytes.
std::string WideBytes(const std::string& utf8) {
  const std::wstring wide = FromUtf8(utf8);
  return std::string(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * sizeof(wchar_t));
}

std::string DwordBytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Tests only the beginning of the path, so callers must check its length themselves.
bool SameNames(const std::vector<std::string>& path, std::initializer_list<const char*> names) {
  if (path.size() < names.size()) return false;
  size_t i = 0;
  for (const char* n : names) {
    if (FoldCase(path[i++]) != FoldCase(n)) return false;
  }
  return true;
}

// Keys of HKEY_LOCAL_MACHINE that the system answers itself (see registry.h).
bool SyntheticMachineKey(const std::vector<std::string>& path, SyntheticNode* node) {
  if (path.size() == 4 && SameNames(path, {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"})) {
    *node = SyntheticNode{};
    node->values.push_back({"ProductName", kRegSz, WideBytes(OsReleaseProductName())});
    return true;
  }
  // Five parts name the class key, six one adapter below it; anything deeper is refused.
  if (!SameNames(path, {"SYSTEM", "CurrentControlSet", "Control", "Class",
                        "{4D36E972-E325-11CE-BFC1-08002BE10318}"}) ||
      path.size() > 6) {
    return false;
  }
  const std::vector<std::string> interfaces = NetworkInterfaces();
  *node = SyntheticNode{};
  for (size_t i = 0; i < interfaces.size(); ++i) {
    char id[24];
    // The position is padded to four digits: the third interface, i = 2, is "0002". The path must
    // use this exact form.
    std::snprintf(id, sizeof id, "%04zu", i);
    if (path.size() == 5) {
      node->subKeys.push_back(id);
    } else if (path[5] == id) {
      // sysfs has a device entry for interfaces backed by a device; bridges, loopback and the like
      // have none.
      const bool physical = access(("/sys/class/net/" + interfaces[i] + "/device").c_str(), F_OK) == 0;
      node->values.push_back({"NetCfgInstanceId", kRegSz, WideBytes(interfaces[i])});
      node->values.push_back({"Characteristics", kRegDword, DwordBytes(physical ? 0x84 : 0x1)});
      return true;
    }
  }
  // The class key exists even without interfaces, while a six-part path that gets here matched
  // none of them.
  return path.size() == 5;
}

// The handle belongs to the caller until RegCloseKey deletes it. Resolve accepts it only once it
// is in the set.
HKEY NewHandle(const RegistryKey& key) {
  auto* handle = new RegistryKey(key);
  std::lock_guard<std::mutex> lock(g_keysMutex);
  LiveKeys().insert(handle);
  return handle;
}

std::string KeyDir(const RegistryKey& key) {
  return key.relDir.empty() ? key.hiveDir : key.hiveDir + "/" + key.relDir;
}

LSTATUS OpenOrCreate(HKEY root, const wchar_t* subKey, uint32_t sam, bool create, HKEY* result,
                     uint32_t* disposition) {
  if (result == nullptr) return kErrorInvalidParameter;
  *result = nullptr;
  RegistryKey base;
  if (!Resolve(root, &base)) return kErrorInvalidHandle;
  const std::vector<std::string> parts = SplitPath(subKey);
  // All parts are checked before the first folder is made, so a name that is too long leaves no
  // half-built path behind.
  for (const auto& p : parts) {
    if (FromUtf8(p).size() > kMaxKeyNameLength) return kErrorInvalidParameter;
  }
  // Nothing can be created through a synthetic key. Opening it with an empty path gives another
  // handle with the same snapshot and the same rights.
  if (base.synthetic) {
    if (!parts.empty() || create) return create ? kErrorAccessDenied : kErrorFileNotFound;
    *result = NewHandle(base);
    return kErrorSuccess;
  }
  // The lock file lies in the hive's folder, so the folder must exist before the lock can be
  // taken.
  if (create && !MakeDirectories(base.hiveDir)) return kErrorAccessDenied;
  HiveLock lock(base.hiveDir, create);
  std::string rel = base.relDir;
  bool created = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string dir = rel.empty() ? base.hiveDir : base.hiveDir + "/" + rel;
    // The search ignores case, so creating "software" beside an existing "Software" walks into
    // that folder instead of adding a second one.
    std::string child = IsDir(dir) ? FindChild(dir, parts[i]) : std::string();
    if (child.empty()) {
      if (!create) {
        SyntheticNode node;
        // Only a key of the machine hive that the store lacks entirely answers from the system.
        if (IsMachineHive(base) && base.relDir.empty() && SyntheticMachineKey(parts, &node)) {
          RegistryKey key = base;
          key.synthetic = true;
          key.node = std::move(node);
          key.sam = sam;
          *result = NewHandle(key);
          return kErrorSuccess;
        }
        return kErrorFileNotFound;
      }
      child = EncodeName(parts[i]);
      if (mkdir((dir + "/" + child).c_str(), 0755) != 0 && errno != EEXIST) {
        return static_cast<LSTATUS>(ErrorFromErrno(errno));
      }
      // One missing part is enough: everything below a new folder is new as well, including the
      // key asked for.
      created = true;
    }
    rel = rel.empty() ? child : rel + "/" + child;
  }
  RegistryKey key = base;
  key.relDir = rel;
  key.sam = sam;
  // With an empty path the loop checks nothing, so this catches a hive that does not exist yet or
  // a key whose folder was removed after opening.
  if (!IsDir(KeyDir(key))) {
    if (!create || !MakeDirectories(KeyDir(key))) return create ? kErrorAccessDenied : kErrorFileNotFound;
  }
  if (disposition) *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
  *result = NewHandle(key);
  return kErrorSuccess;
}

// Takes the hive lock itself, so it must not be called while the exclusive lock on the same hive
// is held.
std::vector<Value> ValuesOf(const RegistryKey& key) {
  if (key.synthetic) return key.node.values;
  HiveLock lock(key.hiveDir, false);
  return ReadValues(KeyDir(key));
}

// The result points into the caller's vector and is valid only while that stays unchanged.
const Value* FindValue(const std::vector<Value>& values, const std::string& name) {
  const std::string folded = FoldCase(name);
  for (const auto& v : values) {
    if (FoldCase(v.name) == folded) return &v;
  }
  return nullptr;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY root, const wchar_t* subKey, uint32_t /*options*/, uint32_t sam,
                      HKEY* result) {
  return OpenOrCreate(root, subKey, sam, false, result, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY root, const wchar_t* subKey, uint32_t /*reserved*/,
                        wchar_t* /*keyClass*/, uint32_t options, uint32_t sam,
                        const void* /*security*/, HKEY* result, uint32_t* disposition) {
  // Both kinds are stored on disk in the same way; the option is not passed on.
  if (options != kRegOptionNonVolatile && options != kRegOptionVolatile) {
    return kErrorInvalidParameter;
  }
  return OpenOrCreate(root, subKey, sam, true, result, disposition);
}

// Null data asks for type and size only. If the buffer is too small, nothing is copied: a 12-byte
// value with *size at 8 sets *size to 12 and returns kErrorMoreData, with the type already filled
// in.
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, uint32_t* /*reserved*/, uint32_t* type,
                         uint8_t* data, uint32_t* size) {
  RegistryKey k;
  if (!Resolve(key, &k)) return kErrorInvalidHandle;
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  const std::vector<Value> values = ValuesOf(k);
  const Value* v = FindValue(values, name ? ToUtf8(name) : std::string());
  if (v == nullptr) return kErrorFileNotFound;
  if (type) *type = v->type;
  const uint32_t needed = static_cast<uint32_t>(v->data.size());
  if (data != nullptr && *size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  if (data != nullptr) std::memcpy(data, v->data.data(), needed);
  if (size) *size = needed;
  return kErrorSuccess;
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* name, uint32_t /*reserved*/, uint32_t type,
                       const uint8_t* data, uint32_t size) {
  RegistryKey k;
  if (!Resolve(key, &k)) return kErrorInvalidHandle;
  // The rights are those the handle was opened with, and a synthetic key has no file to write to.
  if ((k.sam & kKeySetValue) == 0 || k.synthetic) return kErrorAccessDenied;
  if (data == nullptr && size != 0) return kErrorInvalidParameter;
  const std::string valueName = name ? ToUtf8(name) : std::string();
  // Comes before the lock, whose file needs the hive's folder, and restores a key folder that was
  // removed after opening.
  if (!MakeDirectories(KeyDir(k))) return kErrorAccessDenied;
  HiveLock lock(k.hiveDir, true);
  // Reading, changing and writing happen under one exclusive lock; otherwise a value set by
  // another process in between would be lost.
  std::vector<Value> values = ReadValues(KeyDir(k));
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string folded = FoldCase(valueName);
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const Value& v) { return FoldCase(v.name) == folded; });
  if (it == values.end()) {
    values.push_back({valueName, type, bytes});
  } else {
    // The name keeps the spelling it was first stored with; only type and data are replaced.
    it->type = type;
    it->data = bytes;
  }
  return WriteValues(KeyDir(k), values);
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* name) {
  RegistryKey k;
  if (!Resolve(key, &k)) return kErrorInvalidHandle;
  if ((k.sam & kKeySetValue) == 0 || k.synthetic) return kErrorAccessDenied;
  HiveLock lock(k.hiveDir, true);
  std::vector<Value> values = ReadValues(KeyDir(k));
  const std::string folded = FoldCase(name ? ToUtf8(name) : std::string());
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const Value& v) { return FoldCase(v.name) == folded; });
  // Leaves before WriteValues, so a name that is not there does not touch the file.
  if (it == values.end()) return kErrorFileNotFound;
  values.erase(it);
  return WriteValues(KeyDir(k), values);
}

LSTATUS RegQueryInfoKeyW(HKEY key, uint32_t* subKeys, uint32_t* values) {
  RegistryKey k;
  if (!Resolve(key, &k)) return kErrorInvalidHandle;
  // The snapshot belongs to this copy of the key, so no lock is needed. Either count may be null
  // if it is not wanted.
  if (k.synthetic) {
    if (subKeys) *subKeys = static_cast<uint32_t>(k.node.subKeys.size());
    if (values) *values = static_cast<uint32_t>(k.node.values.size());
    return kErrorSuccess;
  }
  HiveLock lock(k.hiveDir, false);
  if (!IsDir(KeyDir(k))) return kErrorFileNotFound;
  if (subKeys) *subKeys = static_cast<uint32_t>(ListSubKeys(KeyDir(k)).size());
  if (values) *values = static_cast<uint32_t>(ReadValues(KeyDir(k)).size());
  return kErrorSuccess;
}

// Callers count up from 0 until kErrorNoMoreItems. The sorted list is built anew on each call for
// stored keys, so adding or deleting a key meanwhile shifts the indexes. *nameLength is the room
// with terminator on entry and the length without it on success; kErrorMoreData leaves it
// unchanged.
LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, wchar_t* name, uint32_t* nameLength) {
  RegistryKey k;
  if (!Resolve(key, &k)) return kErrorInvalidHandle;
  if (name == nullptr || nameLength == nullptr) return kErrorInvalidParameter;
  std::vector<std::string> names;
  if (k.synthetic) {
    names = k.node.subKeys;
  } else {
    HiveLock lock(k.hiveDir, false);
    for (auto& entry : ListSubKeys(KeyDir(k))) names.push_back(entry.first);
  }
  if (index >= names.size()) return kErrorNoMoreItems;
  const std::wstring wide = FromUtf8(names[index]);
  if (wide.size() + 1 > *nameLength) return kErrorMoreData;
  std::wmemcpy(name, wide.c_str(), wide.size() + 1);
  *nameLength = static_cast<uint32_t>(wide.size());
  return kErrorSuccess;
}

LSTATUS RegCloseKey(HKEY key) {
  // Predefined roots are constants, not allocated keys, so closing one has no effect.
  if (RootName(reinterpret_cast<uintptr_t>(key)) != nullptr) return kErrorSuccess;
  std::lock_guard<std::mutex> lock(g_keysMutex);
  // erase tells whether the handle was live, so closing it twice gives an error instead of a
  // second delete. Deleting under the mutex keeps Resolve from copying a key that is being
  // destroyed.
  if (LiveKeys().erase(key) == 0) return kErrorInvalidHandle;
  delete key;
  return kErrorSuccess;
}

// The effective user is the default that ImpersonatedUser may replace. The hive's folder is
// neither made nor checked here, so the handle can stand for a hive that does not exist yet;
// RegQueryInfoKeyW then reports kErrorFileNotFound.
LSTATUS RegOpenCurrentUser(uint32_t sam, HKEY* result) {
  if (result == nullptr) return kErrorInvalidParameter;
  *result = nullptr;
  uint32_t uid = static_cast<uint32_t>(geteuid());
  ImpersonatedUser(&uid);
  RegistryKey key;
  key.hiveDir = UserHive(uid);
  if (key.hiveDir.empty()) return kErrorFileNotFound;
  key.sam = sam;
  *result = NewHandle(key);
  return kErrorSuccess;
}

}  // namespace Platform
