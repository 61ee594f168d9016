#pragma once
// Live ids are likely stream keys: logs show only their first four characters.
#include <string>

// "abcd****" for "abcd1234"; every character masked for ids of four or fewer.
std::string MaskLiveId(const std::string& liveId);
// The text with the value of every "liveId" member masked, as JSON texts are logged.
std::string MaskLiveIdsInText(const std::string& text);
