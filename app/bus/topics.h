#pragma once
// The program's bus vocabulary: one typed descriptor per topic (group, id, what its two arguments
// hold, how it is published) and typed publish and subscribe helpers over the framework's bus.
// A publication through these helpers always carries exactly the types the descriptor names, and
// a handler receives them already taken out of the `any`s, so publisher and handler cannot
// disagree on a type: a mismatch is a compile error.
//
// Argument kinds:
//   T            an `any` holding exactly T;
//   std::nullptr_t  "null": an `any` holding a null pointer; handlers never read it;
//   Empty        "empty": an `any` holding nothing; handlers never read it;
//   OrNull<T>    T, or null; the handler gets T{} for null (read it only when the other
//                argument says it is there, as CHECK_SERVER_RESULT's flag does);
//   OrEmpty<T>   T, or empty; the handler gets T{} for empty (CMD_STOP_LIVE's result holder,
//                absent when the RTP output posts the stop itself).
//
// Handlers of one topic run in subscription order; synchronous topics on the publishing thread,
// asynchronous ones on a pool worker (see the framework's bus). Helpers do nothing when the
// application has no bus (before Init, after Uninit).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <json/value.h>

#include "application/component/accessors.h"
#include "application/component/message_bus.h"
#include "bus/common_error_msg.h"
#include "bus/records.h"
#include "foundation/string/any.h"

namespace Bus {

struct Empty {};
template <typename T>
struct OrNull {};
template <typename T>
struct OrEmpty {};

enum class Mode { kSync, kAsync, kBoth, kNone };

template <int G, int I, Mode M, typename A1, typename A2>
struct Topic {
  static constexpr int kGroup = G;
  static constexpr int kId = I;
  static constexpr Mode kMode = M;
  using Arg1 = A1;
  using Arg2 = A2;
};

namespace detail {

// What a handler receives for an argument kind, and how it comes out of the `any`.
template <typename K>
struct Arg {
  using Value = K;
  static Value Read(const Vorlan::any& a) { return Vorlan::any_cast<K>(a); }
};
template <>
struct Arg<std::nullptr_t> {
  using Value = std::nullptr_t;
  static Value Read(const Vorlan::any&) { return nullptr; }
};
template <>
struct Arg<Empty> {
  using Value = Empty;
  static Value Read(const Vorlan::any&) { return {}; }
};
template <typename T>
struct Arg<OrNull<T>> {
  using Value = T;
  static Value Read(const Vorlan::any& a) {
    if (a.type() == typeid(std::nullptr_t)) return T{};
    return Vorlan::any_cast<T>(a);
  }
};
template <typename T>
struct Arg<OrEmpty<T>> {
  using Value = T;
  static Value Read(const Vorlan::any& a) {
    if (a.type() == typeid(void)) return T{};
    return Vorlan::any_cast<T>(a);
  }
};

// What a publisher may pass for an argument kind; converts to the `any` the topic carries.
template <typename K>
struct In {
  Vorlan::any value;
  // Anything that converts to K; the `any` always holds a K.
  template <typename U, typename = std::enable_if_t<std::is_convertible<U&&, K>::value>>
  In(U&& v) : value(K(std::forward<U>(v))) {}  // NOLINT: implicit by design
};
template <>
struct In<std::nullptr_t> {
  Vorlan::any value;
  In(std::nullptr_t) : value(nullptr) {}  // NOLINT
};
template <>
struct In<Empty> {
  Vorlan::any value;
  In(Empty) {}  // NOLINT
};
template <typename T>
struct In<OrNull<T>> {
  Vorlan::any value;
  In(const T& v) : value(v) {}           // NOLINT
  In(std::nullptr_t) : value(nullptr) {}  // NOLINT
};
template <typename T>
struct In<OrEmpty<T>> {
  Vorlan::any value;
  In(const T& v) : value(v) {}  // NOLINT
  In(Empty) {}                  // NOLINT
};

}  // namespace detail

template <typename T>
using Handler = std::function<void(const typename detail::Arg<typename T::Arg1>::Value&,
                                   const typename detail::Arg<typename T::Arg2>::Value&)>;

// Returns the subscription id, 0 when there is no bus.
template <typename T>
uint32_t Subscribe(T, Handler<T> handler) {
  auto* bus = Vorlan::GetMessageBus();
  if (!bus) return 0;
  return bus->Subscribe(T::kGroup, T::kId, [handler = std::move(handler)](Vorlan::any a1, Vorlan::any a2) {
    handler(detail::Arg<typename T::Arg1>::Read(a1), detail::Arg<typename T::Arg2>::Read(a2));
  });
}

// Binds a member function of an object held by shared_ptr; the bus keeps the object alive.
template <typename T, typename Object, typename Method>
uint32_t Subscribe(T topic, const std::shared_ptr<Object>& self, Method method) {
  return Subscribe(topic, Handler<T>([self, method](const auto& a1, const auto& a2) {
                     ((*self).*method)(a1, a2);
                   }));
}

template <typename T>
void Publish(T, detail::In<typename T::Arg1> a1, detail::In<typename T::Arg2> a2) {
  static_assert(T::kMode == Mode::kSync || T::kMode == Mode::kBoth,
                "this topic is published asynchronously");
  if (auto* bus = Vorlan::GetMessageBus())
    bus->Publish(T::kGroup, T::kId, std::move(a1.value), std::move(a2.value));
}

template <typename T>
void PublishAsync(T, detail::In<typename T::Arg1> a1, detail::In<typename T::Arg2> a2) {
  static_assert(T::kMode == Mode::kAsync || T::kMode == Mode::kBoth,
                "this topic is published synchronously");
  if (auto* bus = Vorlan::GetMessageBus())
    bus->PublishAsync(T::kGroup, T::kId, std::move(a1.value), std::move(a2.value));
}

// Runs the handlers of an asynchronous topic on the calling thread, as the pool task of a
// PublishAsync would: one after another, an exception ending the publication and dropped. For a
// publisher that must know when the handlers of one publication are done before the next.
template <typename T>
void Dispatch(T, detail::In<typename T::Arg1> a1, detail::In<typename T::Arg2> a2) {
  static_assert(T::kMode == Mode::kAsync || T::kMode == Mode::kBoth,
                "this topic is published synchronously");
  auto* bus = Vorlan::GetMessageBus();
  if (!bus) return;
  try {
    bus->Publish(T::kGroup, T::kId, std::move(a1.value), std::move(a2.value));
  } catch (...) {
  }
}

// Connection ids of the WebSocket component.
using ConnectionId = uint64_t;
using Text = std::string;
template <typename R>
using Ptr = std::shared_ptr<R>;

}  // namespace Bus

// Topics. Who publishes each and who handles it, in the order the handlers run: bus/pipeline_map.h.
// clang-format off
inline constexpr Bus::Topic<0, 0, Bus::Mode::kAsync, Bus::ConnectionId, std::string> WS_RECV_MSG{};
inline constexpr Bus::Topic<0, 1, Bus::Mode::kAsync, Bus::ConnectionId, Bus::Ptr<WSSendMsg>> WS_SEND_MSG{};
inline constexpr Bus::Topic<0, 2, Bus::Mode::kAsync, std::nullptr_t, Bus::Ptr<WSSendMsg>> WS_BROADCAST_SIGNAL{};
inline constexpr Bus::Topic<0, 3, Bus::Mode::kNone, Bus::Ptr<std::string>, Bus::Empty> WS_BROADCAST_VIDEO{};

// Synchronous from the front end's request, so that the list is queued for its check before a
// start the front end sends next is handled; the output services only queue it.
inline constexpr Bus::Topic<1, 0, Bus::Mode::kBoth, StreamStartParam, std::nullptr_t> CMD_STREAM_SERVERS_INFO{};
inline constexpr Bus::Topic<1, 1, Bus::Mode::kSync, LiveTheme, std::nullptr_t> CMD_LIVE_THEME{};
inline constexpr Bus::Topic<1, 2, Bus::Mode::kSync, Bus::Ptr<AudioCap>, std::nullptr_t> CMD_GET_MIC_LIST{};
inline constexpr Bus::Topic<1, 3, Bus::Mode::kSync, Bus::Ptr<VideoCap>, std::nullptr_t> CMD_GET_CAMERA_LIST{};
inline constexpr Bus::Topic<1, 4, Bus::Mode::kSync, StreamQualityMsg, std::nullptr_t> CMD_SWITCH_STREAM_QUALITY{};
inline constexpr Bus::Topic<1, 5, Bus::Mode::kSync, AudioDevice, Bus::Ptr<CommonErrorMsg>> CMD_SWITCH_MICROPHONE{};
inline constexpr Bus::Topic<1, 6, Bus::Mode::kSync, StartCameraCfg, Bus::Ptr<CommonErrorMsg>> CMD_SWITCH_CAMERA{};
inline constexpr Bus::Topic<1, 7, Bus::Mode::kSync, bool, std::nullptr_t> CMD_MICROPHONE_ENABLE{};
inline constexpr Bus::Topic<1, 8, Bus::Mode::kSync, bool, std::nullptr_t> CMD_DESKTOP_ENABLE{};
inline constexpr Bus::Topic<1, 9, Bus::Mode::kSync, bool, std::nullptr_t> CMD_CAMERA_ENABLE{};
// The result holder is written by the output service of the configured stream type.
inline constexpr Bus::Topic<1, 10, Bus::Mode::kSync, Bus::Ptr<bool>, std::nullptr_t> CMD_START_LIVE{};
// Synchronous from the front end with a result holder; asynchronous with two empty arguments
// when the RTP output ends a live whose reconnection failed.
inline constexpr Bus::Topic<1, 11, Bus::Mode::kBoth, Bus::OrEmpty<Bus::Ptr<bool>>, Bus::OrEmpty<std::nullptr_t>> CMD_STOP_LIVE{};
inline constexpr Bus::Topic<1, 12, Bus::Mode::kAsync, std::nullptr_t, std::nullptr_t> CMD_EXIT_APP{};
// The next picture the video encoder makes is a key picture (a publication begins or resumes).
inline constexpr Bus::Topic<1, 13, Bus::Mode::kAsync, std::nullptr_t, std::nullptr_t> CMD_REQUEST_KEY_FRAME{};

inline constexpr Bus::Topic<2, 0, Bus::Mode::kAsync, double, std::nullptr_t> EVT_VIDEO_BITRATE{};   // KiB/s
inline constexpr Bus::Topic<2, 1, Bus::Mode::kAsync, double, std::nullptr_t> EVT_AUDIO_BITRATE{};   // KiB/s
inline constexpr Bus::Topic<2, 2, Bus::Mode::kAsync, int, std::nullptr_t> EVT_VIDEO_FPS{};
// Total pictures, total dropped.
inline constexpr Bus::Topic<2, 3, Bus::Mode::kAsync, unsigned int, unsigned int> EVT_FRAME_COUNTS{};
// Memory first, cpu second; nothing in the program publishes it.
inline constexpr Bus::Topic<2, 4, Bus::Mode::kNone, double, double> EVT_CPU_MEMORY{};
inline constexpr Bus::Topic<2, 5, Bus::Mode::kAsync, CommonErrorMsg, std::nullptr_t> EVT_CAPTURE_ERROR{};
// {micList, cameraList}
inline constexpr Bus::Topic<2, 7, Bus::Mode::kAsync, Json::Value, std::nullptr_t> EVT_DEVICE_LIST_CHANGED{};
inline constexpr Bus::Topic<2, 8, Bus::Mode::kSync, std::nullptr_t, std::nullptr_t> EVT_MICROPHONE_REMOVED{};
inline constexpr Bus::Topic<2, 9, Bus::Mode::kSync, std::nullptr_t, std::nullptr_t> EVT_CAMERA_REMOVED{};
// A live ended without a stop from the front end (given up, or a start that waited failed): the
// generation of the live it ends (bus/live_generations.h), so that it cannot end a newer one.
inline constexpr Bus::Topic<2, 10, Bus::Mode::kAsync, uint64_t, std::nullptr_t> EVT_LIVE_STOPPED{};
inline constexpr Bus::Topic<2, 11, Bus::Mode::kAsync, std::nullptr_t, std::nullptr_t> EVT_HEARTBEAT_TIMEOUT{};
// Pictures an RTMP or RTP publisher dropped since its last report because its server took the
// stream too slowly.
inline constexpr Bus::Topic<2, 12, Bus::Mode::kAsync, unsigned int, std::nullptr_t>
    EVT_SERVER_PICTURES_DROPPED{};
// Every second: each server of the live of the stream type in force (none while no live runs).
inline constexpr Bus::Topic<2, 13, Bus::Mode::kAsync, std::vector<ServerState>, std::nullptr_t> EVT_SERVER_STATES{};
// A start was taken, by the output service of the stream type in force: the generation of its
// live, greater than every earlier live's. Synchronous, on the starting thread, so that its
// handlers run before the start is answered or a stop can follow it.
inline constexpr Bus::Topic<2, 14, Bus::Mode::kSync, uint64_t, std::nullptr_t> EVT_LIVE_STARTED{};
// The video encoder's light step now in force (0: its full settings; voxa_video_encoder's
// kLightSteps the lightest), at each change, and how many changes came before it (a report
// overtaken on the pool by a later one is older).
inline constexpr Bus::Topic<2, 15, Bus::Mode::kAsync, int, unsigned int> EVT_VIDEO_ENCODER_STEP{};

inline constexpr Bus::Topic<3, 0, Bus::Mode::kSync, Bus::Ptr<VideoFrame>, std::nullptr_t> MEDIA_H264{};
inline constexpr Bus::Topic<3, 1, Bus::Mode::kSync, Bus::Ptr<AudioFrame>, std::nullptr_t> MEDIA_AAC{};
inline constexpr Bus::Topic<3, 2, Bus::Mode::kSync, Bus::Ptr<AudioFrame>, std::nullptr_t> MEDIA_MIC_PCM{};
inline constexpr Bus::Topic<3, 3, Bus::Mode::kSync, Bus::Ptr<AudioFrame>, std::nullptr_t> MEDIA_SYS_PCM{};
inline constexpr Bus::Topic<3, 4, Bus::Mode::kSync, Bus::Ptr<VideoFrame>, std::nullptr_t> MEDIA_CAMERA_I420{};
inline constexpr Bus::Topic<3, 5, Bus::Mode::kSync, Bus::Ptr<VideoFrame>, std::nullptr_t> MEDIA_DESKTOP_I420{};
inline constexpr Bus::Topic<3, 6, Bus::Mode::kSync, Bus::Ptr<VideoFrame>, std::nullptr_t> MEDIA_POSTER_I420{};
inline constexpr Bus::Topic<3, 7, Bus::Mode::kAsync, double, std::nullptr_t> MEDIA_MIC_LEVEL{};  // 0 to 100
inline constexpr Bus::Topic<3, 8, Bus::Mode::kSync, VideoEncodecParam, std::nullptr_t> MEDIA_VIDEO_ENCODE_PARAM{};

// Width first, height second.
inline constexpr Bus::Topic<4, 0, Bus::Mode::kSync, int, int> PREVIEW_SHOW_WINDOW{};
inline constexpr Bus::Topic<4, 1, Bus::Mode::kAsync, std::nullptr_t, std::nullptr_t> PREVIEW_WINDOW_SHOWN{};
inline constexpr Bus::Topic<4, 2, Bus::Mode::kSync, std::nullptr_t, std::nullptr_t> PREVIEW_HIDE_WINDOW{};
inline constexpr Bus::Topic<4, 3, Bus::Mode::kSync, unsigned int*, std::nullptr_t> PREVIEW_GET_HWND{};
inline constexpr Bus::Topic<4, 4, Bus::Mode::kAsync, std::nullptr_t, std::nullptr_t> PREVIEW_HWND_READY{};
inline constexpr Bus::Topic<4, 5, Bus::Mode::kSync, int, int> PREVIEW_FRAME_SIZE{};

// The servers in use when the check succeeded; null when it failed.
inline constexpr Bus::Topic<5, 0, Bus::Mode::kSync, bool, Bus::OrNull<std::vector<InUseStreamServerInfo>>> CHECK_SERVER_RESULT{};

// A text with static lifetime (report_texts.h), and an empty second argument.
inline constexpr Bus::Topic<6, 0, Bus::Mode::kAsync, const char*, Bus::Empty> REPORT_EXCEPTION{};
inline constexpr Bus::Topic<6, 1, Bus::Mode::kAsync, const char*, Bus::Empty> REPORT_USER_ACTION{};
// clang-format on
