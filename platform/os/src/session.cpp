/*
 * Answers Windows-style session, token and impersonation calls from Linux session records and
 * /proc. Enumeration and token lookup both call ReadSessions, which parses the record directory
 * afresh, so a session listed by one call may be gone by the next. A token carries a uid and a
 * leader pid: impersonation uses the first, environment expansion the second. Impersonation here
 * is only per-thread bookkeeping and leaves the credentials of the process unchanged.
 */
#include "platform/os/session.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/os/environment.h"
#include "platform/os/last_error.h"
#include "platform/os/platform_root.h"
#include "platform/os/text.h"
#include "platform/os/token_object.h"

namespace Platform {
namespace {

struct SessionRecord {
  uint32_t id = 0;
  uint32_t state = kWtsDisconnected;
  uint32_t uid = 0;
  int32_t leader = 0;  // 0: none known, so the session has no environment to read
  std::string station;
};

// The uid has meaning only while the flag is set, because RevertToSelf clears just the flag.
thread_local bool t_impersonating = false;
thread_local uint32_t t_impersonatedUid = 0;

// A directory that can't be opened gives an empty list, so enumeration then succeeds with a count
// of zero. The final sort is needed because readdir returns entries in no particular order.
std::vector<SessionRecord> ReadSessions() {
  std::vector<SessionRecord> sessions;
  const std::string dir = SessionRecordDir();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return sessions;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Nine digits at most keeps the id within uint32_t, so the stoul below can neither throw nor
    // be truncated. This also drops "." and "..".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
        name.size() > 9) {
      continue;  // only numeric ids map onto Windows session numbers
    }
    std::ifstream in(dir + "/" + name);
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(in, line)) {
      // Splitting at the first '=' keeps later ones in the value; a repeated key takes its last
      // value.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A record that vanished before it was opened has no fields and is skipped here too.
    if (fields.count("UID") == 0) continue;
    SessionRecord r;
    r.id = static_cast<uint32_t>(std::stoul(name));
    r.uid = static_cast<uint32_t>(std::strtoul(fields["UID"].c_str(), nullptr, 10));
    if (fields.count("LEADER")) r.leader = static_cast<int32_t>(std::strtol(fields["LEADER"].c_str(), nullptr, 10));
    const bool active = fields["ACTIVE"] == "1" || fields["STATE"] == "active";
    // ACTIVE=1 wins over STATE. ACTIVE=0 with STATE=online gives kWtsConnected, and STATE=closing
    // gives kWtsDisconnected.
    r.state = active ? kWtsActive : (fields["STATE"] == "online" ? kWtsConnected : kWtsDisconnected);
    r.station = !fields["SEAT"].empty() ? fields["SEAT"] : fields["TTY"];
    sessions.push_back(r);
  }
  closedir(d);
  std::sort(sessions.begin(), sessions.end(),
            [](const SessionRecord& a, const SessionRecord& b) { return a.id < b.id; });
  return sessions;
}

// A negative pid selects this process and zero gives an empty block, as does a file that can't be
// opened. The text holds NAME=value entries separated by NUL bytes.
std::string ReadEnviron(int32_t pid) {
  if (pid == 0) return std::string();
  std::ifstream in(pid < 0 ? std::string("/proc/self/environ")
                           : "/proc/" + std::to_string(pid) + "/environ",
                   std::ios::binary);
  std::ostringstream block;
  block << in.rdbuf();
  return block.str();
}

}  // namespace

std::string SessionRecordDir() {
  const std::string root = PlatformRoot();
  return root.empty() ? std::string("/run/systemd/sessions") : root + "/sessions";
}

bool WTSEnumerateSessionsW(HANDLE server, uint32_t reserved, uint32_t version,
                           WtsSessionInfoW** sessions, uint32_t* count) {
  if (server != nullptr || reserved != 0 || version != 1 || sessions == nullptr ||
      count == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::vector<SessionRecord> records = ReadSessions();
  // One block: the array, then the station names, so one WTSFreeMemory releases all.
  size_t bytes = sizeof(WtsSessionInfoW) * records.size();
  std::vector<std::wstring> names;
  for (const auto& r : records) {
    names.push_back(FromUtf8(r.station));
    bytes += (names.back().size() + 1) * sizeof(wchar_t);
  }
  // The spare entry leaves room for one whole WtsSessionInfoW even when there are no records.
  auto* block = static_cast<char*>(::operator new(bytes + sizeof(WtsSessionInfoW)));
  auto* array = reinterpret_cast<WtsSessionInfoW*>(block);
  // Names are packed straight after the array. For "seat0" and "tty2" the second starts 6
  // characters in, past the first name and its terminator.
  auto* text = reinterpret_cast<wchar_t*>(block + sizeof(WtsSessionInfoW) * records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    array[i].sessionId = records[i].id;
    array[i].state = records[i].state;
    array[i].winStationName = text;
    std::wmemcpy(text, names[i].c_str(), names[i].size() + 1);
    text += names[i].size() + 1;
  }
  *sessions = array;
  *count = static_cast<uint32_t>(records.size());
  return true;
}

// Must stay paired with the ::operator new in WTSEnumerateSessionsW; null is accepted.
void WTSFreeMemory(void* memory) { ::operator delete(memory); }

bool WTSQueryUserToken(uint32_t sessionId, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *token = nullptr;
  if (geteuid() != 0) {
    SetLastError(kErrorPrivilegeNotHeld);
    return false;
  }
  for (const auto& r : ReadSessions()) {
    if (r.id != sessionId) continue;
    if (UserNameOf(r.uid).empty()) break;  // an account that no longer exists has no token
    auto* object = new TokenObject;
    object->uid = r.uid;
    object->gid = r.uid;
    // A leader of 0 is carried over, and expansion with this token then finds no variables.
    object->leaderPid = r.leader;
    *token = RegisterHandle(object);
    return true;
  }
  SetLastError(kErrorNoToken);
  return false;
}

bool DuplicateTokenEx(HANDLE token, uint32_t /*access*/, const void* /*attributes*/,
                      int /*level*/, int /*type*/, HANDLE* duplicate) {
  auto* source = HandleAs<TokenObject>(token);
  if (source == nullptr || duplicate == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  *duplicate = RegisterHandle(new TokenObject(*source));
  return true;
}

bool ImpersonateLoggedOnUser(HANDLE token) {
  auto* source = HandleAs<TokenObject>(token);
  if (source == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  t_impersonating = true;
  // The uid is copied, so ImpersonatedUser doesn't need the token afterwards.
  t_impersonatedUid = source->uid;
  return true;
}

bool RevertToSelf() {
  t_impersonating = false;
  return true;
}

// When the thread isn't impersonating, *uid is left untouched. Pass null to ask only whether it
// is.
bool ImpersonatedUser(uint32_t* uid) {
  if (!t_impersonating) return false;
  if (uid) *uid = t_impersonatedUid;
  return true;
}

// Makes a single pass, so percent signs inside a substituted value are not expanded again. The
// size counts wide characters including the terminator, and nothing is written when the result
// doesn't fit.
bool ExpandEnvironmentStringsForUserW(HANDLE token, const wchar_t* source, wchar_t* destination,
                                      uint32_t size) {
  auto* user = HandleAs<TokenObject>(token);
  if (user == nullptr || source == nullptr || destination == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string block = ReadEnviron(user->leaderPid);
  const std::string text = ToUtf8(source);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('%', pos);
    const size_t close = open == std::string::npos ? open : text.find('%', open + 1);
    // Without a complete pair of percent signs, the rest is copied verbatim.
    if (close == std::string::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, open - pos);
    std::string value;
    const std::string name = text.substr(open + 1, close - open - 1);
    if (!name.empty() && FindInEnvironmentBlock(block, name, false, &value)) {
      out += value;
      pos = close + 1;
    } else {
      // In "100%a%HOME%" with no variable "a", this appends "%a" and resumes at the second percent
      // sign, so HOME is still expanded. Each round moves pos forward, since close lies beyond
      // open.
      out += text.substr(open, close - open);  // kept as written; the closing % may open another
      pos = close;
    }
  }
  const std::wstring wide = FromUtf8(out);
  if (wide.size() + 1 > size) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::wmemcpy(destination, wide.c_str(), wide.size() + 1);
  return true;
}

}  // namespace Platform
