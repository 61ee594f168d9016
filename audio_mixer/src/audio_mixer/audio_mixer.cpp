/*
 * Decides which inputs need a new set-up and forwards pushes and reads to the PCMMixerImpl that
 * does the audio work. TryInit compares each requested form with the one recorded in applied_,
 * takes input 1 before input 2, and reaches the volumes only when neither failed. A form is
 * recorded only after its set-up succeeded, so repeating an applied form leaves its converter
 * alone, while a form that failed is tried again on the next call.
 */
#include "audio_mixer/audio_mixer.h"

#include "audio_mixer_impl/audio_mixer_impl.h"
#include "audio_mixer_impl/mixer_log.h"

namespace voxa {
namespace audio_mixer {
namespace {

constexpr const char* kSource = "audio_mixer";
constexpr const char* kTryInit = "voxa::audio_mixer::PCMMixer::TryInit";

// The set-up lines' Chinese prefixes, in GBK as the log sink receives them:
// "成功改变输入PCM1参数为:", "改变输入PCM1参数失败，目标参数为:" and the same for PCM2.
constexpr const char* kInput1Changed =
    "\xb3\xc9\xb9\xa6\xb8\xc4\xb1\xe4\xca\xe4\xc8\xeb" "PCM1" "\xb2\xce\xca\xfd\xce\xaa:";
constexpr const char* kInput1Failed =
    "\xb8\xc4\xb1\xe4\xca\xe4\xc8\xeb" "PCM1"
    "\xb2\xce\xca\xfd\xca\xa7\xb0\xdc\xa3\xac\xc4\xbf\xb1\xea\xb2\xce\xca\xfd\xce\xaa:";
constexpr const char* kInput2Changed =
    "\xb3\xc9\xb9\xa6\xb8\xc4\xb1\xe4\xca\xe4\xc8\xeb" "PCM2" "\xb2\xce\xca\xfd\xce\xaa:";
constexpr const char* kInput2Failed =
    "\xb8\xc4\xb1\xe4\xca\xe4\xc8\xeb" "PCM2"
    "\xb2\xce\xca\xfd\xca\xa7\xb0\xdc\xa3\xac\xc4\xbf\xb1\xea\xb2\xce\xca\xfd\xce\xaa:";

struct InputTexts {
  const char* changed;
  const char* failed;
  const char* changed_tail;  // the PCM1 success line alone ends without a space
};
constexpr InputTexts kInput1Texts = {kInput1Changed, kInput1Failed, ""};
constexpr InputTexts kInput2Texts = {kInput2Changed, kInput2Failed, " "};

// Takes the caller's line number because __LINE__ in here would give the same line for success and
// failure.
void LogSetUp(int line, int level, const char* prefix, uint32_t rate, uint32_t channels,
              uint32_t format, const char* tail) {
  MixerLogLine(kSource, line, kTryInit, level)
      << prefix << rate << " Hz " << channels << " Channels " << format << " format" << tail;
}

// Sets up one input through init when its form differs from the applied one, and records the
// form once it is set up.
template <typename InitFilter>
InitResult SetUpInput(InitFilter init, uint32_t rate, uint32_t channels, uint32_t format,
                      uint32_t& applied_rate, uint32_t& applied_channels,
                      uint32_t& applied_format, const InputTexts& texts) {
  // All three values must match: with 44100/2/2 applied, a request for 48000/1/2 goes on to init
  // although the format is the same.
  if (rate == applied_rate && channels == applied_channels && format == applied_format) {
    return InitResult::Unchanged;
  }
  // A failure leaves the applied form as it was, matching the converter that InitFilter keeps in
  // use.
  if (!init(rate, channels, format)) {
    LogSetUp(__LINE__, 3, texts.failed, rate, channels, format, " ");
    return InitResult::Failed;
  }
  LogSetUp(__LINE__, 1, texts.changed, rate, channels, format, texts.changed_tail);
  applied_rate = rate;
  applied_channels = channels;
  applied_format = format;
  return InitResult::Changed;
}

}  // namespace

// The zeroed forms differ from any form with a nonzero rate, so the first such TryInit sets up
// both inputs.
PCMMixer::PCMMixer() : applied_{} {}

// Defaulted here, where PCMMixerImpl is a complete type, because unique_ptr needs that to delete
// it.
PCMMixer::~PCMMixer() = default;

InitResult PCMMixer::TryInit(const MixConfiguration& c) {
  // Made once and kept, so audio already buffered survives a later change of form.
  if (!impl_) impl_ = std::make_unique<PCMMixerImpl>();

  MixConfiguration& a = applied_;
  const InitResult input1 = SetUpInput(
      [this](uint32_t r, uint32_t ch, uint32_t f) { return impl_->InitInput1Filter(r, ch, f); },
      c.input1Rate, c.input1Channels, c.input1Format, a.input1Rate, a.input1Channels,
      a.input1Format, kInput1Texts);
  if (input1 == InitResult::Failed) return InitResult::Failed;  // input 2 is not looked at
  const InitResult input2 = SetUpInput(
      [this](uint32_t r, uint32_t ch, uint32_t f) { return impl_->InitInput2Filter(r, ch, f); },
      c.input2Rate, c.input2Channels, c.input2Format, a.input2Rate, a.input2Channels,
      a.input2Format, kInput2Texts);
  if (input2 == InitResult::Failed) return InitResult::Failed;

  // Also runs when both inputs are unchanged, so a volume-only call takes effect. Gain is applied
  // as bytes are buffered, so audio already waiting keeps its old level.
  impl_->SetVolumes(c.input1VolumeDb, c.input2VolumeDb);
  return input1 == InitResult::Changed || input2 == InitResult::Changed ? InitResult::Changed
                                                                        : InitResult::Unchanged;
}

void PCMMixer::PushInput1Data(const unsigned char* data, uint32_t len) {
  if (impl_) impl_->PushInput1Data(data, len);
}

void PCMMixer::PushInput2Data(const unsigned char* data, uint32_t len) {
  if (impl_) impl_->PushInput2Data(data, len);
}

bool PCMMixer::GetMixData(unsigned char*& data, uint32_t& len) {
  return impl_ && impl_->GetMixData(data, len);
}

}  // namespace audio_mixer
}  // namespace voxa
