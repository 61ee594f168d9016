/*
 * Connects the WebSocket endpoints of the HTTP servers with the bus. A received text frame is
 * handled at once if it is a heartbeat; otherwise it joins an inbox kept per connection, which one
 * task at a time empties in order of arrival onto WS_RECV_MSG. A full inbox refuses further
 * frames, the refusals queue in the same inbox, and when too many of those wait the connection is
 * closed. In the other direction, bus messages go to one "/signal" client, to all of them, or, as
 * picture bytes, to the "/video" clients. _signalMutex and _videoMutex guard the two client maps,
 * _inboxMutex the inboxes; frames are dispatched with _inboxMutex released, so a slow request does
 * not block receiving.
 */
#include "controller/websocket_server_controller.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <string>

#include "app_log.h"
#include "application/component/accessors.h"
#include "application/component/thread_pool.h"
#include "log_mask.h"
#include "bus/topics.h"

namespace {

constexpr const char* kServers[] = {"websocket1", "websocket2", "websocket3", "websocket4"};
constexpr const char* kSignalPath = "/signal";
constexpr const char* kVideoPath = "/video";

// Both callers hold _signalMutex during the send, which is short because the transport merely
// queues the frame.
void Send(const WebsocketServerController::Connection& c, const WSSendMsg& msg) {
  if (msg.binary)
    c->SendBinary(msg.payload.data(), msg.payload.size());
  else
    c->SendText(msg.payload);
}

}  // namespace

Vorlan::Component::HttpServer* GetHttpServer() {
  return Vorlan::FindComponent<Vorlan::Component::HttpServer>("HttpServerSystem");
}

// Registers up to eight endpoints, two paths on four servers, and then the bus subscriptions,
// which are made even without an HTTP server. The object must already be owned by a shared_ptr,
// since shared_from_this is used here.
void WebsocketServerController::RegisterMsgHandler() {
  if (Vorlan::Component::HttpServer* http = GetHttpServer()) {
    auto self = shared_from_this();
    for (const char* path : {kSignalPath, kVideoPath}) {
      for (const char* name : kServers) {
        Vorlan::Http::Server* server = http->GetServer(name);
        if (!server) continue;
        // The callbacks outlive the loop, so they capture their own strings, and a shared pointer
        // that keeps the controller alive as long as they exist.
        const std::string s = name, p = path;
        server->AddWebsocketEndpoint(
            p, [self, s, p](const Connection& c) { self->HandleConnect(s, p, c); },
            [self, s, p](const Connection& c) { self->HandleClose(s, p, c); },
            [self, s, p](const Connection& c, const std::string& data, bool binary) {
              self->HandleRecv(s, p, c, data, binary);
            },
            [self, s, p](const Connection& c) { return self->OnHandshake(s, p, c); }, nullptr);
      }
    }
  }
  auto self = shared_from_this();
  Bus::Subscribe(WS_SEND_MSG, self, &WebsocketServerController::HandleSend);
  Bus::Subscribe(WS_BROADCAST_SIGNAL, self, &WebsocketServerController::HandleBroadcastSignal);
  // The topic brings a second, empty value that HandleBroadcastVideo does not take; the lambda
  // drops it.
  Bus::Subscribe(WS_BROADCAST_VIDEO, Bus::Handler<decltype(WS_BROADCAST_VIDEO)>(
                                         [self](const std::shared_ptr<std::string>& bytes,
                                                Bus::Empty) { self->HandleBroadcastVideo(bytes); }));
}

namespace {

// What stands on WS_RECV_MSG for a heartbeat too long to be parsed on the I/O thread.
constexpr const char* kHeartbeat =
    "{\"type\":0,\"code\":0,\"message\":\"\",\"data\":null,\"timestamp\":0}";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when the comma-separated list of offered subprotocols holds `name`.
bool Offers(const std::string& offered, const std::string& name) {
  std::size_t begin = 0;
  for (;;) {
    // std::min turns npos, for the last token, into the length. For "chat, null" the first round
    // compares "chat", the second trims " null" and matches. The comparison is exact, so "nullx"
    // or "NULL" does not match.
    const std::size_t end = std::min(offered.find(',', begin), offered.size());
    const std::string token = offered.substr(begin, end - begin);
    const std::size_t first = token.find_first_not_of(" \t");
    if (first != std::string::npos &&
        token.compare(first, token.find_last_not_of(" \t") - first + 1, name) == 0)
      return true;
    if (end == offered.size()) return false;
    begin = end + 1;
  }
}

}  // namespace

// Finds the type of a long frame without parsing it: the frame must open with {"type":N, and no
// more than kLeadingTypeBytes are looked at. {"type":112,"data":... gives 112; a frame with
// another member in front gives false, even if a type follows. On false, `type` is left untouched.
bool WebsocketServerController::LeadingType(const std::string& text, int& type) {
  const std::size_t end = std::min(text.size(), kLeadingTypeBytes);
  std::size_t at = 0;
  auto space = [&] {
    while (at < end && IsJsonSpace(text[at])) ++at;
  };
  auto literal = [&](const char* word) {
    const std::size_t n = std::char_traits<char>::length(word);
    if (end - at < n || text.compare(at, n, word) != 0) return false;
    at += n;
    return true;
  };
  space();
  if (!literal("{")) return false;
  space();
  if (!literal("\"type\"")) return false;
  space();
  if (!literal(":")) return false;
  space();
  const bool negative = at < end && text[at] == '-';
  if (negative) ++at;
  const std::size_t digits = at;
  int64_t value = 0;
  // Stops after 11 digits, which is enough to see that a number is too long and far too few to
  // overflow int64_t.
  while (at < end && text[at] >= '0' && text[at] <= '9' && at - digits < 11)
    value = value * 10 + (text[at++] - '0');
  const std::size_t count = at - digits;
  // JSON allows no leading zero; past 10 digits no value fits int.
  if (count == 0 || count > 10 || (count > 1 && text[digits] == '0')) return false;
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return false;
  space();
  // The number must be followed by its delimiter within the window. Otherwise 1.5 would pass as 1,
  // and a 112 cut by the window after two digits would pass as 11.
  if (at == end || (text[at] != ',' && text[at] != '}')) return false;
  type = static_cast<int>(value);
  return true;
}

// Runs for each text frame before it is queued, so its cost is bounded: up to kParsedFrameBytes
// the frame is parsed properly, beyond that just its head is scanned.
WebsocketServerController::Envelope WebsocketServerController::Read(const std::string& text) {
  Envelope envelope;
  if (text.size() > kParsedFrameBytes) {
    envelope.typed = LeadingType(text, envelope.type);
    return envelope;
  }
  try {
    Json::Value message;
    if (!Json::Reader().parse(text, message, false) || !message.isObject()) return envelope;
    // Read through a const reference, so a missing type yields null instead of being inserted;
    // null is no int and the envelope stays untyped.
    const Json::Value& type = static_cast<const Json::Value&>(message)["type"];
    if (type.isInt()) {
      envelope.typed = true;
      envelope.type = type.asInt();
    }
  } catch (const std::exception&) {
    // Nesting past the reader's depth limit: not an envelope, as on the pool.
  }
  return envelope;
}

// Returns true whatever was offered, so a client that names no subprotocol connects too, with no
// such header in the response.
bool WebsocketServerController::OnHandshake(const std::string&, const std::string&,
                                            const Connection& c) {
  // Front ends offer "null" and get it back; the program speaks no other subprotocol, and
  // answering one the client did not offer makes a conforming client fail the connection.
  const auto headers = c->GetRequestHeaders();
  const auto offered = headers.find("Sec-WebSocket-Protocol");
  if (offered != headers.end() && Offers(offered->second, "null"))
    c->SetResponseHeader("Sec-WebSocket-Protocol", "null");
  return true;
}

void WebsocketServerController::HandleConnect(const std::string& server, const std::string& path,
                                              const Connection& c) {
  APP_LOG(1, "WebsocketServerController::HandleConnect")
      << server << " have new websocket connection,id:" << c->GetId();
  // The path decides what a connection can receive: replies and signal broadcasts, or picture
  // bytes. The map holds the connection until HandleClose erases it.
  if (path == kSignalPath) {
    Vorlan::MutexLock lock(_signalMutex);
    _signalClients.emplace(c->GetId(), c);
  } else if (path == kVideoPath) {
    APP_LOG(1, "WebsocketServerController::HandleConnect") << kVideoPath << "HandleConnect";
    Vorlan::MutexLock lock(_videoMutex);
    _videoClients.emplace(c->GetId(), c);
  }
}

// Removes the client but not its inbox. Requests still waiting are handled by the running
// DrainInbox, and their replies are dropped in HandleSend, which no longer finds the id.
void WebsocketServerController::HandleClose(const std::string& server, const std::string& path,
                                            const Connection& c) {
  APP_LOG(1, "WebsocketServerController::HandleClose")
      << server << " have websocket connection closed,id:" << c->GetId();
  if (path == kSignalPath) {
    Vorlan::MutexLock lock(_signalMutex);
    _signalClients.erase(c->GetId());
  } else if (path == kVideoPath) {
    Vorlan::MutexLock lock(_videoMutex);
    _videoClients.erase(c->GetId());
  }
}

void WebsocketServerController::HandleRecv(const std::string& server, const std::string& path,
                                           const Connection& c, const std::string& data,
                                           bool binary) {
  // Binary frames are logged and go no further; requests are text.
  if (binary) {
    // A frame may be as large as the component allows: the line shows its head only.
    const bool cut = data.size() > kLoggedBinaryBytes;
    APP_LOG(0, "WebsocketServerController::HandleRecv")
        << "WS服务器[" << server << "]收到前端发送数据," << "二进制:"
        << BinaryToBitString(cut ? data.substr(0, kLoggedBinaryBytes) : data)
        << (cut ? "...(" + std::to_string(data.size()) + " bytes)" : "");
    return;
  }
  APP_LOG(0, "WebsocketServerController::HandleRecv")
      << "WS服务器[" << server << "]收到前端发送数据," << "文本:"
      << MaskedForLog(data, kLoggedTextBytes);
  // Text on every path is a request; replies reach "/signal" connections only (HandleSend).
  const Envelope envelope = Read(data);
  // Heartbeats bypass the inbox and are dispatched on the receiving thread. Queued behind a slow
  // request, they could arrive too late for the heartbeat watch, which would end the process. A
  // long one is replaced by kHeartbeat so that no large parse happens on this thread.
  if (envelope.typed && envelope.type == 0) {
    Bus::Dispatch(WS_RECV_MSG, c->GetId(),
                  data.size() <= kParsedFrameBytes ? data : std::string(kHeartbeat));
    return;
  }
  bool first = false;
  if (Deliver(c->GetId(), data, first)) return;
  // Set for the first refusal of a backlog, so a flood writes one line. The mark goes away with
  // the inbox once it is drained, and a later backlog is logged again.
  if (first)
    APP_LOG(2, "WebsocketServerController::HandleRecv")
        << server << " connection " << c->GetId()
        << " has too many requests waiting; its frames are refused until those are handled";
  if (path != kSignalPath) return;  // replies reach "/signal" connections only
  Refuse(server, c, data, envelope);
}

void WebsocketServerController::Refuse(const std::string& server, const Connection& c,
                                       const std::string& text, const Envelope& envelope) {
  // A short frame that is no envelope with an integer type gets no answer, as on the pool.
  if (!envelope.typed && text.size() <= kParsedFrameBytes) return;
  // A refusal must name the request's type. Where the type of a long frame is unknown, or too many
  // answers wait already, closing the connection is what remains.
  if (envelope.typed && Answer(c->GetId(), RefusalAnswer(envelope.type))) return;
  APP_LOG(2, "WebsocketServerController::Refuse")
      << server << " closes connection " << c->GetId() << ": too many refused requests waiting"
      << (envelope.typed ? "" : " (a long one does not open with its type)");
  c->Close(kInboxFullStatus, kInboxFullMessage);
}

// Takes a frame into the connection's inbox, and returns false if it is full. An existing entry in
// _inbox means that a DrainInbox is running for that id, so just the call that creates the entry
// starts one; two at once would break the order of requests.
bool WebsocketServerController::Deliver(uint64_t id, const std::string& text, bool& first) {
  {
    Vorlan::MutexLock lock(_inboxMutex);
    auto entry = _inbox.find(id);
    if (entry != _inbox.end()) {
      Inbox& inbox = entry->second;
      if (inbox.closing) return true;  // it has been told why; nothing more of it is taken
      // The frame being handled still counts, because DrainInbox removes it afterwards. An inbox
      // that holds nothing but answers has frames at 0 and still takes requests.
      if (inbox.frames >= kInboxFrames || inbox.bytes + text.size() > kInboxBytes) {
        first = !inbox.refused;
        inbox.refused = true;
        return false;
      }
      inbox.entries.push_back({text, false});  // the running delivery takes it in turn
      ++inbox.frames;
      inbox.bytes += text.size();
      return true;
    }
    Inbox& inbox = _inbox[id];  // one frame of any size may wait alone
    inbox.entries.push_back({text, false});
    inbox.frames = 1;
    inbox.bytes = text.size();
  }
  // Started after the block above has released _inboxMutex, which DrainInbox takes itself. Without
  // a pool the frame is handled on this thread before the call returns.
  auto self = shared_from_this();
  auto* pool = Vorlan::GetThreadPool();
  if (pool) {
    pool->Execute([self, id] { self->DrainInbox(id); });
  } else {
    DrainInbox(id);
  }
  return true;
}

// Queues a refusal behind the requests that came before it, so the front end gets its answers in
// order. False means that kInboxAnswers are waiting already; the inbox is then marked closing and
// the caller closes the connection.
bool WebsocketServerController::Answer(uint64_t id, const std::string& answer) {
  {
    Vorlan::MutexLock lock(_inboxMutex);
    auto entry = _inbox.find(id);
    if (entry != _inbox.end()) {
      Inbox& inbox = entry->second;
      if (inbox.answers < kInboxAnswers) {
        inbox.entries.push_back({answer, true});
        ++inbox.answers;
        return true;
      }
      // The answers waiting could only reach a closed connection. The front entry is being
      // handled and leaves as it is done.
      inbox.closing = true;
      auto& entries = inbox.entries;
      // Starts behind the front, because DrainInbox will call pop_front for the entry it is
      // handling; were that one erased here, another would be lost. With answer, frame, answer,
      // answer the result is answer, frame, and the count becomes 1 for the front one.
      entries.erase(std::remove_if(std::next(entries.begin()), entries.end(),
                                   [](const Waiting& waiting) { return waiting.answer; }),
                    entries.end());
      inbox.answers = entries.front().answer ? 1 : 0;
      return false;
    }
  }
  SendText(id, answer);  // everything before it has been handled meanwhile
  return true;
}

// Handles the entries of one connection until none is left. An entry stays at the front while it
// is handled, with the mutex released, so Deliver and Answer see the inbox as busy and append to
// it instead of starting a second drain.
void WebsocketServerController::DrainInbox(uint64_t id) {
  for (;;) {
    Waiting next;
    {
      Vorlan::MutexLock lock(_inboxMutex);
      // The entry exists and is not empty here: this function alone erases it, and does so once
      // the last element is gone.
      next = _inbox[id].entries.front();
    }
    if (next.answer)
      SendText(id, next.text);
    else
      Bus::Dispatch(WS_RECV_MSG, id, next.text);
    Vorlan::MutexLock lock(_inboxMutex);
    Inbox& inbox = _inbox[id];
    if (next.answer) {
      --inbox.answers;
    } else {
      --inbox.frames;
      inbox.bytes -= next.text.size();
    }
    inbox.entries.pop_front();
    // Checked and erased under the same lock that Deliver takes to append. With a gap between the
    // two, a frame could join an inbox that nobody drains any more.
    if (inbox.entries.empty()) {
      _inbox.erase(id);
      return;
    }
  }
}

// Calls HandleSend directly instead of publishing, so the text is handed to the transport before
// this returns and keeps its place among the replies.
void WebsocketServerController::SendText(uint64_t id, const std::string& text) {
  auto msg = std::make_shared<WSSendMsg>();
  msg->payload = text;
  msg->binary = false;
  HandleSend(id, msg);
}

// Builds the same envelope as an ordinary reply, with code 0 and the refused request's type, so
// the front end can match it to what it sent. The timestamp is in milliseconds since the epoch.
std::string WebsocketServerController::RefusalAnswer(int type) {
  Json::Value answer(Json::objectValue);
  answer["type"] = type;
  answer["code"] = 0;
  answer["message"] = kInboxFullMessage;
  answer["data"] = Json::Value(Json::objectValue);
  answer["timestamp"] = static_cast<Json::Int64>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  return answer.toStyledString();
}

void WebsocketServerController::HandleSend(uint64_t id, const std::shared_ptr<WSSendMsg>& msg) {
  if (!msg) return;
  // Held across the send, so HandleClose cannot erase the entry that `it` points to. An id that is
  // not found belongs to a connection that has closed or that came in on another path.
  Vorlan::MutexLock lock(_signalMutex);
  const auto it = _signalClients.find(id);
  if (it == _signalClients.end()) {
    APP_LOG(2, "WebsocketServerController::HandleSend") << "HandleSend _signalClients is null";
    return;
  }
  APP_LOG(0, "WebsocketServerController::HandleSend")
      << "前端发送数据,接收端ID:" << id << (msg->binary ? " | 二进制消息." : " | 文本消息.");
  Send(it->second, *msg);
}

void WebsocketServerController::HandleBroadcastSignal(std::nullptr_t,
                                                      const std::shared_ptr<WSSendMsg>& msg) {
  if (!msg) return;
  Vorlan::MutexLock lock(_signalMutex);
  for (const auto& entry : _signalClients) Send(entry.second, *msg);
}

void WebsocketServerController::HandleBroadcastVideo(const std::shared_ptr<std::string>& bytes) {
  if (!bytes) return;
  // A mutex apart from _signalMutex, so sending pictures does not hold up replies.
  Vorlan::MutexLock lock(_videoMutex);
  for (const auto& entry : _videoClients) entry.second->SendBinary(bytes->data(), bytes->size());
}

// Writes eight characters per byte, highest bit first: 0x41 becomes 01000001. The output is eight
// times the input, which is why HandleRecv passes in no more than the head of a frame.
std::string WebsocketServerController::BinaryToBitString(const std::string& bytes) {
  std::string bits;
  bits.reserve(bytes.size() * 8);
  for (unsigned char byte : bytes)
    for (int bit = 7; bit >= 0; --bit) bits.push_back(byte & (1u << bit) ? '1' : '0');
  return bits;
}
