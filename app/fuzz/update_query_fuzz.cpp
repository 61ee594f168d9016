// The update service's answer to a query, as the update library reads it: the input is the body
// of a 200 answer from a service on loopback to the real query over the real HTTP library.
// Checked: the query returns (no exception leaves it) and an offer comes only from a JSON object
// that says "update".
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_answer.h"
#include "libNorriUpdate3/norri_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  static HttpAnswer* server = [] {
    auto* made = new HttpAnswer();
    SetLibNorriUpdate3Service("http://127.0.0.1:" + std::to_string(made->Port()), "");
    return made;
  }();
  static LibNorriUpdate3* library = new LibNorriUpdate3();
  const std::string body(reinterpret_cast<const char*>(bytes), size);
  server->Set("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  NorriUpdate3::QueryReq request;
  request.appKey = "key";
  request.name = "Corvane";
  request.version = "1.3.4.741";
  NorriUpdate3::QueryRes result;
  NorriUpdate3::ErrorRes error;
  const bool offered = library->Query(request, result, error);
  FUZZ_CHECK(!offered || body.find("update") != std::string::npos);
  return 0;
}
