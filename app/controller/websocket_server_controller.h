#pragma once
// The transport between the web front end and the bus. It registers the paths "/signal" (the
// front-end protocol) and "/video" (binary broadcast only) on the four server instances of the
// "HttpServerSystem" component, keeps the open connections of each path in a table, publishes
// every text frame, on either path, as WS_RECV_MSG and sends what WS_SEND_MSG,
// WS_BROADCAST_SIGNAL and WS_BROADCAST_VIDEO carry. Replies reach "/signal" connections only:
// one to a "/video" connection is dropped like one to a connection that has gone.
//
// Order: the frames of one connection reach WS_RECV_MSG's handlers one after another, in the
// order they arrived (switch on, then off, ends off): a pool task publishes a connection's next
// frame only once the handlers of the one before have returned. Heartbeats (envelope type 0) are
// the exception: their handlers run at once on the I/O thread, since their order means nothing
// and they must count when they arrive, whatever the pool is doing. The JSON inside is read only
// for that and for a refused frame's type, and a long frame is not parsed on the I/O thread: of a
// frame past kParsedFrameBytes only its opening is read (LeadingType).
// WS_SEND_MSG may be dispatched on the replying thread: sends only queue, in call order.
//
// Threads: the endpoint callbacks run on the component's I/O threads, the bus handlers on pool
// workers. Each table has its own mutex; sends happen under it, which is safe because the
// component's sends only queue and never wait for the peer.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "bus/records.h"
#include "component/http_server/http_server.h"
#include "controller/controller_base.h"
#include "foundation/thread/thread_annotations.h"

// The component, or null when it is absent (then no front end can connect).
Vorlan::Component::HttpServer* GetHttpServer();

class WebsocketServerController : public ControllerBase,
                                  public std::enable_shared_from_this<WebsocketServerController> {
 public:
  using Connection = std::shared_ptr<Vorlan::Http::WebsocketConnection>;

  ~WebsocketServerController() override = default;
  void RegisterMsgHandler() override;

  bool OnHandshake(const std::string& server, const std::string& path, const Connection& c);
  void HandleConnect(const std::string& server, const std::string& path, const Connection& c);
  void HandleClose(const std::string& server, const std::string& path, const Connection& c);
  void HandleRecv(const std::string& server, const std::string& path, const Connection& c,
                  const std::string& data, bool binary);

  void HandleSend(uint64_t id, const std::shared_ptr<WSSendMsg>& msg);
  void HandleBroadcastSignal(std::nullptr_t, const std::shared_ptr<WSSendMsg>& msg);
  void HandleBroadcastVideo(const std::shared_ptr<std::string>& bytes);

  // Each byte as eight "0"/"1" characters, most significant bit first, without separators.
  static std::string BinaryToBitString(const std::string& bytes);
  // How many bytes of a binary frame the receive log line shows as bits; the rest is counted.
  static constexpr std::size_t kLoggedBinaryBytes = 256;
  // How many bytes of a text frame the receive log line shows (masked); the rest is counted.
  static constexpr std::size_t kLoggedTextBytes = 4096;
  // What one connection may have waiting while its earlier frames are handled (the one being
  // handled included); a frame past either bound is refused, and the connection stays open.
  static constexpr std::size_t kInboxFrames = 1024;
  static constexpr std::size_t kInboxBytes = 4 * 1024 * 1024;
  // A refused frame's answer (its own type, code 0, this message, data {}) waits its turn behind
  // the frames before it, so that replies keep the order of the requests. A refused frame that
  // cannot be answered so (this many answers wait already, or it is too long to be parsed here
  // and does not open with its type) closes the connection with status 1008 and this message.
  static constexpr std::size_t kInboxAnswers = 1024;
  static constexpr const char* kInboxFullMessage = "too many requests waiting";
  static constexpr uint16_t kInboxFullStatus = 1008;  // policy violation
  // A text frame up to this size is parsed on the I/O thread, where that costs little, to tell
  // a heartbeat wherever its type stands and to read a refused frame's type. Of a longer frame
  // only its opening is read: it is a heartbeat when its first member is "type": 0, and a
  // heartbeat envelope of its own then stands for it on WS_RECV_MSG, so it is parsed nowhere.
  static constexpr std::size_t kParsedFrameBytes = 4096;
  // How far into a frame LeadingType reads.
  static constexpr std::size_t kLeadingTypeBytes = 128;

  // The envelope's type when the frame opens with it: "{", "type", ":" and a JSON integer within
  // int, then "," or "}", JSON whitespace allowed before and between them. False when any other
  // text comes first (an escaped or repeated name is not looked for), or none of that ends
  // within the first kLeadingTypeBytes bytes.
  static bool LeadingType(const std::string& text, int& type);

 private:
  struct Waiting {
    std::string text;
    bool answer;  // a refused frame's answer, sent in its turn; else a frame to publish
  };
  struct Inbox {
    std::deque<Waiting> entries;  // the front one is being handled
    std::size_t frames = 0;       // entries that are frames
    std::size_t bytes = 0;        // of those frames
    std::size_t answers = 0;      // entries that are answers
    bool refused = false;         // a frame was refused since the inbox was last empty
    bool closing = false;         // the connection was closed for a refusal: take nothing more
  };
  // What the I/O thread reads of a text frame.
  struct Envelope {
    bool typed = false;  // an envelope whose type is an integer, as far as was read
    int type = 0;
  };

  static Envelope Read(const std::string& text);
  // Queues the frame behind the connection's waiting ones, starting their delivery when idle.
  // False when the inbox is full and the frame was not queued; `first` then says whether it is
  // the first refusal since the inbox was last empty.
  bool Deliver(uint64_t id, const std::string& text, bool& first) EXCLUDES(_inboxMutex);
  // Answers a refused frame in its turn, or closes the connection when that cannot be done.
  void Refuse(const std::string& server, const Connection& c, const std::string& text,
              const Envelope& envelope) EXCLUDES(_inboxMutex);
  // Queues the answer, or sends it at once when nothing waits any more; false when the
  // connection's answers are full (it is then marked closing and its waiting answers dropped).
  bool Answer(uint64_t id, const std::string& answer) EXCLUDES(_inboxMutex);
  void DrainInbox(uint64_t id) EXCLUDES(_inboxMutex);
  void SendText(uint64_t id, const std::string& text);
  static std::string RefusalAnswer(int type);

  Vorlan::Mutex _inboxMutex;
  // Frames waiting per connection; a connection is listed while a pool task delivers its frames.
  std::unordered_map<uint64_t, Inbox> _inbox GUARDED_BY(_inboxMutex);
  Vorlan::Mutex _signalMutex;
  std::unordered_map<uint64_t, Connection> _signalClients GUARDED_BY(_signalMutex);
  Vorlan::Mutex _videoMutex;
  std::unordered_map<uint64_t, Connection> _videoClients GUARDED_BY(_videoMutex);
};
