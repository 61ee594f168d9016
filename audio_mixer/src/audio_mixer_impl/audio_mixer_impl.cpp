#include "audio_mixer_impl/audio_mixer_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "audio_mixer_impl/mixer_clock.h"
#include "audio_mixer_impl/mixer_log.h"

namespace voxa {
namespace audio_mixer {
namespace {

constexpr const char* kSource = "audio_mixer_impl";
constexpr uint32_t kBlockBytes = 1048576;      // buffer capacity at creation, and the most per call
constexpr uint32_t kPileUpBytes = 163840;      // waiting bytes that end the wait for the other input
constexpr uint32_t kSilenceMs = 1000;
constexpr uint32_t kLogPauseMs = 3000;
constexpr uint32_t kFrameBytes = 4;            // one stereo pair of 16-bit samples
// How far one input may run ahead of the other. Two devices never share a clock exactly; without
// a bound the faster one's surplus, and with it the delay, would grow for the whole broadcast.
constexpr uint32_t kMaxLeadBytes = kPileUpBytes;

float GainOf(float volume_db) {
  return static_cast<float>(std::pow(10.0, static_cast<double>(volume_db / 20.0f)));
}

void ApplyGain(unsigned char* bytes, uint32_t len, float gain) {
  int16_t* samples = reinterpret_cast<int16_t*>(bytes);
  for (uint32_t i = 0; i < len / 2; ++i) {
    const float x = samples[i] * gain;
    if (x > 32767.0f) {
      samples[i] = 32767;
    } else if (x < -32768.0f) {
      samples[i] = -32768;
    } else {
      samples[i] = static_cast<int16_t>(x);
    }
  }
}

// Moves the first n bytes to dest (when given), discards the following skip bytes and closes
// the gap.
void TakeFront(unsigned char* buffer, uint32_t& length, uint32_t n, unsigned char* dest,
               uint32_t skip = 0) {
  if (dest) std::memcpy(dest, buffer, n);
  const uint32_t gone = n + skip;
  std::memmove(buffer, buffer + gone, length - gone);
  length -= gone;
}

}  // namespace

PCMMixerImpl::PCMMixerImpl()
    : scratch1_(kBlockBytes), scratch2_(kBlockBytes), mix_output_(kBlockBytes) {
  for (Input* input : {&input1_, &input2_}) input->buffer.resize(kBlockBytes);
}

PCMMixerImpl::~PCMMixerImpl() = default;

bool PCMMixerImpl::InitInput1Filter(uint32_t rate, uint32_t channels, uint32_t format) {
  return InitFilter(input1_, "PCMMixerImpl::InitInput1Filter", rate, channels, format);
}

bool PCMMixerImpl::InitInput2Filter(uint32_t rate, uint32_t channels, uint32_t format) {
  return InitFilter(input2_, "PCMMixerImpl::InitInput2Filter", rate, channels, format);
}

bool PCMMixerImpl::InitFilter(Input& input, const char* function, uint32_t rate,
                              uint32_t channels, uint32_t format) {
  if (rate == 44100 && channels == 2 && format == 2) {
    input.resampler.reset();
    input.partial_length = 0;  // a split frame of the old form means nothing in the new one
    input.set_up = true;
    return true;
  }
  // The new converter replaces the old one only once it opened: after a failed set-up the
  // input goes on converting the form TryInit still reports as applied.
  auto resampler = std::make_shared<audio_resample::AudioResample>();
  if (!resampler->OpenResample({channels, rate, format, 2, 44100, 2, 1})) {
    VOXA_MIXER_LOG(kSource, function, 2) << "";
    // An input never set up has no form to fall back on: the unopened converter refuses its
    // pushes rather than letting them in as if they were already in mix form.
    if (!input.set_up) input.resampler = std::move(resampler);
    return false;
  }
  input.resampler = std::move(resampler);
  input.partial_length = 0;
  input.set_up = true;
  return true;
}

void PCMMixerImpl::SetVolumes(float input1VolumeDb, float input2VolumeDb) {
  input1_.volume_db = input1VolumeDb;
  input2_.volume_db = input2VolumeDb;
}

void PCMMixerImpl::PushInput1Data(const unsigned char* data, uint32_t len) {
  Push(input1_, data, len);
}

void PCMMixerImpl::PushInput2Data(const unsigned char* data, uint32_t len) {
  Push(input2_, data, len);
}

void PCMMixerImpl::Push(Input& input, const unsigned char* data, uint32_t len) {
  // Any push is a sign of life, even one whose data is dropped below.
  input.tick = MixerTickCount();
  DoFilter(input, data, len);
}

void PCMMixerImpl::DoFilter(Input& input, const unsigned char* data, uint32_t len) {
  if (input.resampler) {
    unsigned char* out = nullptr;
    unsigned int out_len = 0;
    if (!input.resampler->DoResample(data, len, out, out_len, false)) {
      VOXA_MIXER_LOG(kSource, "PCMMixerImpl::DoFilter", 2) << "DoResample failed";
      return;
    }
    data = out;
    len = out_len;
  } else if (!data && len > 0) {
    return;
  }
  Append(input, data, len);
}

void PCMMixerImpl::Append(Input& input, const unsigned char* bytes, uint32_t len) {
  // Only whole frames enter the buffer; a frame split across pushes waits in partial, so a push
  // of odd length does not shift every later sample.
  if (len == 0) return;
  const uint64_t total = uint64_t{input.partial_length} + len;
  const uint32_t whole = static_cast<uint32_t>(total - total % kFrameBytes);
  if (whole == 0) {
    std::memcpy(input.partial + input.partial_length, bytes, len);
    input.partial_length += len;
    return;
  }
  const uint32_t from_bytes = whole - input.partial_length;
  const uint64_t needed = uint64_t{input.length} + whole;
  bool room = needed <= input.buffer.size();
  if (!room && needed <= std::numeric_limits<uint32_t>::max()) {
    try {
      input.buffer.resize(needed);
      room = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (room) {  // without room the whole frames are lost, the alignment is kept
    unsigned char* dest = input.buffer.data() + input.length;
    std::memcpy(dest, input.partial, input.partial_length);
    std::memcpy(dest + input.partial_length, bytes, from_bytes);
    ApplyGain(dest, whole, GainOf(input.volume_db));
    input.length += whole;
  }
  input.partial_length = len - from_bytes;
  std::memcpy(input.partial, bytes + from_bytes, input.partial_length);
}

bool PCMMixerImpl::GetMixData(unsigned char*& data, uint32_t& len) {
  const uint32_t l1 = input1_.length;
  const uint32_t l2 = input2_.length;
  if (l1 > 0 && l2 > 0) {
    const uint32_t n = std::min({l1, l2, kBlockBytes});
    const int16_t* s1 = reinterpret_cast<const int16_t*>(input1_.buffer.data());
    const int16_t* s2 = reinterpret_cast<const int16_t*>(input2_.buffer.data());
    int16_t* mixed = reinterpret_cast<int16_t*>(mix_output_.data());
    for (uint32_t i = 0; i < n / 2; ++i) {
      mixed[i] = static_cast<int16_t>((int32_t{s1[i]} + int32_t{s2[i]}) / 2);
    }
    // The longer input keeps its surplus for the next call, up to the lead bound; beyond it
    // its oldest bytes go, which brings the two back in step.
    const uint32_t lead = l1 > l2 ? l1 - l2 : l2 - l1;
    const uint32_t excess = lead > kMaxLeadBytes ? lead - kMaxLeadBytes : 0;
    TakeFront(input1_.buffer.data(), input1_.length, n, nullptr, l1 > l2 ? excess : 0);
    TakeFront(input2_.buffer.data(), input2_.length, n, nullptr, l2 > l1 ? excess : 0);
    data = mix_output_.data();
    len = n;
    return true;
  }
  if (l1 == 0 && l2 == 0) return false;
  if (l1 == 0) {
    return PassAlone(input2_, input1_, scratch2_.data(), "pcmInput1Tick timeout, using pcm2 data", data,
                     len);
  }
  return PassAlone(input1_, input2_, scratch1_.data(), "pcmInput2Tick timeout, using pcm1 data", data,
                   len);
}

bool PCMMixerImpl::PassAlone(Input& waiting, Input& silent, unsigned char* scratch,
                             const char* text, unsigned char*& data, uint32_t& len) {
  const uint32_t now = MixerTickCount();
  // An input that never pushed starts its silence now; after the count wrapped, it starts over.
  if (silent.tick == 0 || silent.tick > now) silent.tick = now;
  if (now - silent.tick <= kSilenceMs && waiting.length < kPileUpBytes) return false;

  const uint32_t n = std::min(waiting.length, kBlockBytes);
  TakeFront(waiting.buffer.data(), waiting.length, n, scratch);
  // Once at the start of a run of pass-throughs, and again only after a pause.
  if (waiting.last_passed_alone == 0 || now - waiting.last_passed_alone > kLogPauseMs) {
    VOXA_MIXER_LOG(kSource, "PCMMixerImpl::GetMixData", 1) << text;
  }
  waiting.last_passed_alone = now;
  data = scratch;
  len = n;
  return true;
}

}  // namespace audio_mixer
}  // namespace voxa
