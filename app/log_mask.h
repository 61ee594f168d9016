#pragma once
// Live ids are likely stream keys: logs show only their first four characters. Every function
// here takes outside text and runs in time linear in its length, with no recursion.
#include <cstddef>
#include <string>

// "abcd****" for "abcd1234"; every character masked for ids of four or fewer.
std::string MaskLiveId(const std::string& liveId);
// The text with the value of every "liveId" member masked (its key written with or without
// escapes, as the JSON reader takes it), as JSON texts are logged. A value
// that the text's end cuts (a prefix of a message) is masked up to that end.
std::string MaskLiveIdsInText(const std::string& text);
// What a log line shows of a received text: at most its first `limit` bytes, masked, followed by
// "...(N bytes)" when it was longer. The text is cut before it is scanned.
std::string MaskedForLog(const std::string& text, std::size_t limit);
