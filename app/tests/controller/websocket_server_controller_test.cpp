// The bit-string form in which binary frames reach the log.
#include "controller/websocket_server_controller.h"

#include <gtest/gtest.h>

namespace {

TEST(WebsocketServerControllerTest, BinaryToBitStringWritesEachByteMostSignificantBitFirst) {
  const struct {
    std::string bytes;
    std::string bits;
  } cases[] = {
      {"", ""},
      {"\x41\x0a", "0100000100001010"},
      {std::string("\x00\xff\x80\x01", 4), "00000000111111111000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebsocketServerController::BinaryToBitString(c.bytes), c.bits);
}

}  // namespace
