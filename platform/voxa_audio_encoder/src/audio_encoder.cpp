/*
 * Turns interleaved 16-bit PCM into raw AAC frames with libavcodec's encoder. Init opens the codec
 * and fixes how many samples each call must bring; Encode then converts one frame's worth to
 * planar float, sends it, and hands back at most one finished frame. Finished frames pass through
 * a queue together with their input position, so a call that yields several loses none. All codec
 * objects live in State, which Init closes before it opens anew.
 */
#include "voxa_audio_encoder/audio_encoder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "platform/os/library_log.h"

namespace voxa {
namespace {

Platform::LibraryLog g_log{"audio_encoder"};

// av_strerror writes a generic text even for codes it does not know, so the result can always be
// logged.
std::string ErrorText(int rc) {
  char reason[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, reason, sizeof(reason));
  return reason;
}

// The total for all channels together, not for each.
constexpr int64_t kBitRate = 128000;
// Tied to the source buffer in Encode: 8 channels of 1024 samples fill its 8192 entries exactly.
// Raising this means enlarging that buffer.
constexpr unsigned kMaxChannels = 8;
// The encoder never writes more than FFmpeg allocates for one packet.
constexpr unsigned long kMaxFrameBytesPerChannel = 8192;

}  // namespace

void SetVoxaAudioEncoderLogCallback(VoxaAudioEncoderLogCallback callback) {
  g_log.Install(callback);
}

namespace audio_encoder {

struct AudioEncoder::State {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  unsigned channels = 0;
  unsigned input_samples = 0;
  // Counts samples per channel, not per call or over all channels, to match the time base of one
  // tick per sample.
  int64_t next_pts = 0;
  // Frames the codec gave beyond one per call, each with its position in the input.
  std::deque<std::pair<std::vector<unsigned char>, int64_t>> ready;
  int64_t last_position = 0;  // of the frame the last Encode wrote

  // The FFmpeg free functions accept null and reset the pointer, so this may run twice or on a
  // half-built state. The null context is what makes Encode refuse afterwards.
  void Close() {
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
    ready.clear();
    next_pts = 0;
    last_position = 0;
  }
  ~State() { Close(); }
};

AudioEncoder::AudioEncoder() : state_(new State) {}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
AudioEncoder::~AudioEncoder() = default;

bool AudioEncoder::Init(unsigned long rate, unsigned channels, AACEncPcmType type,
                        unsigned long* inputSamples, unsigned long* maxOutputBytes) {
  State& s = *state_;
  // Closed before the arguments are checked, so a failed Init leaves the encoder closed, not
  // running with its former settings.
  s.Close();
  if (type != PcmS16Interleaved || channels < 1 || channels > kMaxChannels || rate < 8000 ||
      rate > 96000 || !inputSamples || !maxOutputBytes) {
    g_log.Format(__LINE__, "AudioEncoder::Init", 3,
                 "unsupported input: %lu Hz, %u channels, type %d", rate, channels,
                 static_cast<int>(type));
    return false;
  }
  // Chosen by name to get FFmpeg's own encoder, which takes the planar float samples set below.
  // Other AAC encoders may want another format.
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) {
    g_log.Format(__LINE__, "AudioEncoder::Init", 3, "no aac encoder in libavcodec");
    return false;
  }
  s.context = avcodec_alloc_context3(codec);
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (!s.context || !s.frame || !s.packet) {
    s.Close();
    return false;
  }
  s.context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s.context->sample_rate = static_cast<int>(rate);
  av_channel_layout_default(&s.context->ch_layout, static_cast<int>(channels));
  s.context->bit_rate = kBitRate;
  s.context->profile = FF_PROFILE_AAC_LOW;
  s.context->time_base = AVRational{1, static_cast<int>(rate)};
  // The codec's own messages would go to stderr; failures reach our log sink instead.
  s.context->log_level_offset = 64;
  const int rc = avcodec_open2(s.context, codec, nullptr);
  if (rc < 0) {
    g_log.Format(__LINE__, "AudioEncoder::Init", 3, "opening the aac encoder failed: %s",
                 ErrorText(rc).c_str());
    s.Close();
    return false;
  }
  // Has to follow avcodec_open2, since the codec sets frame_size while opening and the buffers are
  // sized from it.
  s.frame->format = AV_SAMPLE_FMT_FLTP;
  s.frame->nb_samples = s.context->frame_size;
  s.frame->sample_rate = s.context->sample_rate;
  if (av_channel_layout_copy(&s.frame->ch_layout, &s.context->ch_layout) < 0 ||
      av_frame_get_buffer(s.frame, 0) < 0) {
    s.Close();
    return false;
  }
  s.channels = channels;
  // With 1024 samples a frame, stereo gives 2048 input samples and an output limit of 16384 bytes.
  s.input_samples = static_cast<unsigned>(s.context->frame_size) * channels;
  *inputSamples = s.input_samples;
  *maxOutputBytes = kMaxFrameBytesPerChannel * channels;
  g_log.Format(__LINE__, "AudioEncoder::Init", 1,
               "aac encoder open: %lu Hz, %u channels, %u samples a frame", rate, channels,
               s.input_samples);
  return true;
}

int AudioEncoder::Encode(int* pcm, unsigned samples, unsigned char* out, unsigned outSize) {
  State& s = *state_;
  if (!s.context || !pcm || !out || samples != s.input_samples) {
    g_log.Format(__LINE__, "AudioEncoder::Encode", 3, "refused: %u samples (a frame is %u)",
                 samples, s.input_samples);
    return -1;
  }
  // The codec may still hold a reference to the last frame's buffers. This gives the frame fresh
  // ones in that case, so writing does not alter sound that is still being encoded.
  if (av_frame_make_writable(s.frame) < 0) return -1;
  int16_t source[8192];
  // Copying the bytes reads them as int16_t without going through the int pointer.
  std::memcpy(source, pcm, samples * sizeof(int16_t));
  const int per_channel = s.frame->nb_samples;
  // Splits the interleaved samples into one plane per channel, scaled to -1.0 up to just under
  // 1.0. In stereo, sample i of the second channel is source[2 * i + 1], and a value of 16384
  // becomes 0.5.
  for (unsigned c = 0; c < s.channels; ++c) {
    float* plane = reinterpret_cast<float*>(s.frame->extended_data[c]);
    for (int i = 0; i < per_channel; ++i) {
      plane[i] = static_cast<float>(source[static_cast<unsigned>(i) * s.channels + c]) / 32768.0f;
    }
  }
  // Successive calls are stamped 0, 1024, 2048 and so on, and the packet positions derive from
  // these stamps.
  s.frame->pts = s.next_pts;
  s.next_pts += per_channel;
  int rc = avcodec_send_frame(s.context, s.frame);
  if (rc < 0) {
    g_log.Format(__LINE__, "AudioEncoder::Encode", 3, "encoding failed: %s", ErrorText(rc).c_str());
    return -1;
  }
  // Takes every packet that is ready. EAGAIN is the normal end, meaning the codec wants more
  // input; any other code is a real failure.
  while ((rc = avcodec_receive_packet(s.context, s.packet)) >= 0) {
    // The packet's stamp is its first sample's, in samples of the input (the time base).
    s.ready.emplace_back(std::vector<unsigned char>(s.packet->data, s.packet->data + s.packet->size),
                         s.packet->pts);
    av_packet_unref(s.packet);
  }
  if (rc != AVERROR(EAGAIN)) {
    g_log.Format(__LINE__, "AudioEncoder::Encode", 3, "encoding failed: %s", ErrorText(rc).c_str());
    return -1;
  }
  // Nothing finished yet, as in the first calls while the encoder fills its delay.
  if (s.ready.empty()) return 0;
  std::vector<unsigned char> frame = std::move(s.ready.front().first);
  const int64_t position = s.ready.front().second;
  // Removed before the size check, so a frame that does not fit is dropped and the next call goes
  // on with the one after it. last_position then still belongs to the last frame actually written.
  s.ready.pop_front();
  if (frame.size() > outSize) {
    g_log.Format(__LINE__, "AudioEncoder::Encode", 3,
                 "an aac frame of %zu bytes does not fit in %u", frame.size(), outSize);
    return -1;
  }
  std::memcpy(out, frame.data(), frame.size());
  s.last_position = position;
  return static_cast<int>(frame.size());
}

long long AudioEncoder::LastFramePosition() const { return state_->last_position; }

}  // namespace audio_encoder
}  // namespace voxa
