#pragma once
// The process-wide settings a Corvane program runs under, set in one place at its start:
// - a write to a socket or pipe whose peer has gone fails with EPIPE instead of ending the process
//   by SIGPIPE (Xlib and xcb write without MSG_NOSIGNAL); every writer meets EPIPE as a lost peer;
// - the allocator maps each block of 128 KiB or more on its own, given back when freed, and keeps
//   to two arenas, so that pictures freed by one thread do not stay resident (see the source).
// The programs this one starts are not affected: they get SIGPIPE's default action back at exec.
namespace Platform {

// Sets the policy. Call it first in main, before any thread exists: the allocator's arena limit
// holds only for arenas made after it.
void SetProcessPolicy();

}  // namespace Platform
