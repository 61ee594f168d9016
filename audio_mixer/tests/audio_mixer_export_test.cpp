// Links the shared library alone: its exported interface is enough to mix.
#include <gtest/gtest.h>

#include <vector>

#include "audio_mixer/audio_mixer.h"
#include "audio_mixer/voxa_audio_mixer.h"

namespace {

int g_lines = 0;
void CountLine(const char*, int, const char*, int, const char*) { ++g_lines; }

TEST(AudioMixerExportTest, MixesThroughTheSharedLibrary) {
  voxa::SetVoxaAudioMixerLogCallback(CountLine);
  voxa::audio_mixer::PCMMixer mixer;
  EXPECT_EQ(mixer.TryInit({44100, 2, 2, 0, 22050, 1, 8, 0}), voxa::audio_mixer::InitResult::Changed);
  const std::vector<int16_t> mic(2 * 441, 4000);
  const std::vector<int32_t> system(2205, 0);
  unsigned char* data = nullptr;
  uint32_t len = 0;
  for (int pass = 0; pass < 5; ++pass) {
    mixer.PushInput1Data(reinterpret_cast<const unsigned char*>(mic.data()), 441 * 4);
    mixer.PushInput2Data(reinterpret_cast<const unsigned char*>(system.data()), 2205 * 4);
    EXPECT_TRUE(mixer.GetMixData(data, len));
  }
  EXPECT_EQ(len, 441u * 4);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(data)[100], 2000);
  voxa::SetVoxaAudioMixerLogCallback(nullptr);
  EXPECT_EQ(g_lines, 3);  // the sink's own line and one per input set up
}

}  // namespace
