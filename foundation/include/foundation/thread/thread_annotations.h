#pragma once
// The framework's lock annotations and annotated mutexes: the platform layer's own, so that a lock
// of the framework and one of a platform library are the same type to the analysis.
#include "platform/os/thread_annotations.h"

namespace Vorlan {

using Mutex = Platform::Mutex;
using MutexLock = Platform::MutexLock;
using UniqueMutexLock = Platform::UniqueMutexLock;

}  // namespace Vorlan
