// The streaming server's liveness page as the check reads it: the input is the whole answer (the
// status line, the headers and the body) that a server on loopback sends to the real check over
// the real HTTP library. Checked: the check ends, and says alive only for an answer that begins
// with an HTTP status line (the library reads "HTTP/" in any letter case).
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "http_answer.h"
#include "service/output/server_check_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  static HttpAnswer* server = new HttpAnswer();
  const std::string answer(reinterpret_cast<const char*>(bytes), size);
  server->Set(answer);
  const bool alive = ServerCheckHelper::Instance().CheckServer("127.0.0.1", server->Port());
  FUZZ_CHECK(!alive || (answer.size() > 5 && strncasecmp(answer.c_str(), "HTTP/", 5) == 0));
  return 0;
}
