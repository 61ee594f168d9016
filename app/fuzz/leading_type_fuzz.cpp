// The opening of a front-end frame as the WebSocket controller reads it on the I/O thread
// (WebsocketServerController::LeadingType), against JsonCpp's whole parse. The input is the frame.
// Checked: the read looks no further than its bound; a type it reads is the one JsonCpp reads,
// wherever the parse succeeds, the name "type" occurs once and no escape could spell it again;
// and the compact opening of any int type, in front of the input, is read as that type.
#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "controller/websocket_server_controller.h"
#include "foundation/fuzz/fuzz_check.h"

namespace {

std::size_t Count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  int type = 0;
  const bool read = WebsocketServerController::LeadingType(text, type);

  int bounded = 0;
  const std::string head = text.substr(0, WebsocketServerController::kLeadingTypeBytes);
  FUZZ_CHECK(WebsocketServerController::LeadingType(head, bounded) == read);
  FUZZ_CHECK(!read || bounded == type);

  // JsonCpp keeps the last of repeated names, and "typ\u0065" is one: the read does not look past
  // the first member, so a text with a backslash may name its type twice.
  if (read && Count(text, "\"type\"") == 1 && text.find('\\') == std::string::npos) {
    Json::Value message;
    bool parsed = false;
    try {
      parsed = Json::Reader().parse(text, message) && message.isObject();
    } catch (const std::exception&) {
      parsed = false;  // nesting past the reader's depth limit
    }
    if (parsed) {
      const Json::Value& member = static_cast<const Json::Value&>(message)["type"];
      FUZZ_CHECK(member.isInt() && member.asInt() == type);
    }
  }

  if (size >= sizeof(int32_t)) {
    int32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    const std::string opening = "{\"type\":" + std::to_string(value);
    int again = 0;
    FUZZ_CHECK(WebsocketServerController::LeadingType(opening + "," + text, again) &&
               again == value);
    FUZZ_CHECK(WebsocketServerController::LeadingType(opening + "}", again) && again == value);
  }
  return 0;
}
