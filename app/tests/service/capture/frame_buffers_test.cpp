// Picture buffers go back to their pool and serve the next pictures without a new block.
#include "service/capture/frame_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> kPicture(1920 * 1080 * 3 / 2, 7);

// A buffer taken again keeps the capacity of the picture it held: a fresh one for six bytes
// would be a small string.
bool Reused(const std::shared_ptr<std::string>& buffer) {
  return buffer->capacity() >= kPicture.size();
}

TEST(FrameBuffersTest, AReleasedBufferServesTheNextPictureWithTheNewBytes) {
  auto pool = FrameBuffers::Create(2);
  pool->Copy(kPicture.data(), kPicture.size()).reset();
  const std::vector<uint8_t> next{1, 2, 3, 4, 5, 6};
  auto again = pool->Copy(next.data(), next.size());
  EXPECT_TRUE(Reused(again));
  EXPECT_EQ(*again, std::string(next.begin(), next.end()));
}

TEST(FrameBuffersTest, BuffersInUseAreNeverHandedOutTwiceAndOnlyKeepWait) {
  auto pool = FrameBuffers::Create(1);
  auto a = pool->Copy(kPicture.data(), kPicture.size());
  auto b = pool->Copy(kPicture.data(), 6);
  EXPECT_FALSE(Reused(b)) << "a buffer in use was handed out again";
  a.reset();
  auto c = pool->Copy(kPicture.data(), kPicture.size());
  auto d = pool->Copy(kPicture.data(), kPicture.size());
  c.reset();
  d.reset();  // the pool keeps one of the two: the other is freed
  auto e = pool->Copy(kPicture.data(), 6);
  auto f = pool->Copy(kPicture.data(), 6);
  EXPECT_TRUE(Reused(e));
  EXPECT_FALSE(Reused(f));
}

TEST(FrameBuffersTest, ABufferOutlivesItsOwnersPool) {
  auto pool = FrameBuffers::Create(2);
  auto buffer = pool->Copy(kPicture.data(), kPicture.size());
  pool.reset();  // the capture service went; a consumer still holds its last picture
  EXPECT_EQ(buffer->size(), kPicture.size());
  buffer.reset();  // returns to the pool it kept alive, which then goes
}

}  // namespace
