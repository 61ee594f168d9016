#pragma once
// The tree builds with hidden visibility; the mixer library's interface is what it exports.
#define VOXA_AUDIO_MIXER_API __attribute__((visibility("default")))
