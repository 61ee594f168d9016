#pragma once
// The start-up banner's line for one network adapter.
#include <string>

namespace Vorlan {

class NetworkAdapter;

// "[name] | MAC:[...] | Device:[...] | IsEth:... | ... | GATEWAY:<...>"
std::string AdapterLine(const NetworkAdapter& adapter);

}  // namespace Vorlan
