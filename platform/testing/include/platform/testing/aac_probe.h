#pragma once
// Reading back what an AAC encoder produced: raw AAC-LC frames are wrapped as ADTS and decoded by
// the ffmpeg command-line tool, and tones are measured in the decoded PCM.
#include <cstdint>
#include <string>
#include <vector>

namespace vorlan::testing {

// ADTS stream of raw AAC-LC frames.
std::string WrapAdts(const std::vector<std::string>& frames, unsigned rate, unsigned channels);

// Decodes an ADTS stream with ffmpeg to interleaved 16-bit stereo at 44100 Hz; throws
// std::runtime_error when ffmpeg fails.
std::vector<int16_t> DecodeAdts(const std::string& adts);

// Amplitude of the sine at frequency in one channel of interleaved stereo PCM (Goertzel over
// the whole span).
double ToneAmplitude(const std::vector<int16_t>& stereo, size_t first_frame, size_t frames,
                     unsigned channel, double frequency, unsigned rate = 44100);

// Root mean square of one channel over a span.
double Rms(const std::vector<int16_t>& stereo, size_t first_frame, size_t frames,
           unsigned channel);

// Runs a program with arguments, standard input from /dev/null; its exit status (-1 when it
// cannot run). Ends it by pid when it outlives timeout_s.
int RunProgram(const std::vector<std::string>& argv, int timeout_s = 60);

}  // namespace vorlan::testing
