#include "controller/websocket_server_controller.h"

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <exception>

#include <algorithm>

#include "app_log.h"
#include "application/component/accessors.h"
#include "application/component/thread_pool.h"
#include "log_mask.h"
#include "bus/topics.h"

namespace {

constexpr const char* kServers[] = {"websocket1", "websocket2", "websocket3", "websocket4"};
constexpr const char* kSignalPath = "/signal";
constexpr const char* kVideoPath = "/video";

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

void WebsocketServerController::RegisterMsgHandler() {
  if (Vorlan::Component::HttpServer* http = GetHttpServer()) {
    auto self = shared_from_this();
    for (const char* path : {kSignalPath, kVideoPath}) {
      for (const char* name : kServers) {
        Vorlan::Http::Server* server = http->GetServer(name);
        if (!server) continue;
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
  Bus::Subscribe(WS_BROADCAST_VIDEO, Bus::Handler<decltype(WS_BROADCAST_VIDEO)>(
                                         [self](const std::shared_ptr<std::string>& bytes,
                                                Bus::Empty) { self->HandleBroadcastVideo(bytes); }));
}

namespace {

// Only an envelope whose type is the integer 0, whatever the size of its data: the component
// bounds the message.
bool IsHeartbeat(const std::string& text) {
  try {
    Json::Value message;
    if (!Json::Reader().parse(text, message, false) || !message.isObject()) return false;
    const Json::Value& type = message["type"];
    return type.isInt() && type.asInt() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// True when the comma-separated list of offered subprotocols holds `name`.
bool Offers(const std::string& offered, const std::string& name) {
  std::size_t begin = 0;
  for (;;) {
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
  if (path == kSignalPath) {
    std::lock_guard<std::mutex> lock(_signalMutex);
    _signalClients.emplace(c->GetId(), c);
  } else if (path == kVideoPath) {
    APP_LOG(1, "WebsocketServerController::HandleConnect") << kVideoPath << "HandleConnect";
    std::lock_guard<std::mutex> lock(_videoMutex);
    _videoClients.emplace(c->GetId(), c);
  }
}

void WebsocketServerController::HandleClose(const std::string& server, const std::string& path,
                                            const Connection& c) {
  APP_LOG(1, "WebsocketServerController::HandleClose")
      << server << " have websocket connection closed,id:" << c->GetId();
  if (path == kSignalPath) {
    std::lock_guard<std::mutex> lock(_signalMutex);
    _signalClients.erase(c->GetId());
  } else if (path == kVideoPath) {
    std::lock_guard<std::mutex> lock(_videoMutex);
    _videoClients.erase(c->GetId());
  }
}

void WebsocketServerController::HandleRecv(const std::string& server, const std::string& path,
                                           const Connection& c, const std::string& data,
                                           bool binary) {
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
  if (IsHeartbeat(data)) {
    Bus::Dispatch(WS_RECV_MSG, c->GetId(), data);
    return;
  }
  bool first = false;
  if (Deliver(c->GetId(), data, first)) return;
  if (first)
    APP_LOG(2, "WebsocketServerController::HandleRecv")
        << server << " connection " << c->GetId()
        << " has too many requests waiting; its frames are refused until those are handled";
  if (path != kSignalPath) return;  // replies reach "/signal" connections only
  const std::string answer = RefusalAnswer(data);
  if (!answer.empty()) Answer(c->GetId(), answer);
}

bool WebsocketServerController::Deliver(uint64_t id, const std::string& text, bool& first) {
  {
    std::lock_guard<std::mutex> lock(_inboxMutex);
    auto entry = _inbox.find(id);
    if (entry != _inbox.end()) {
      Inbox& inbox = entry->second;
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
  auto self = shared_from_this();
  auto* pool = Vorlan::GetThreadPool();
  if (pool) {
    pool->Execute([self, id] { self->DrainInbox(id); });
  } else {
    DrainInbox(id);
  }
  return true;
}

void WebsocketServerController::Answer(uint64_t id, const std::string& answer) {
  {
    std::lock_guard<std::mutex> lock(_inboxMutex);
    auto entry = _inbox.find(id);
    if (entry != _inbox.end()) {
      Inbox& inbox = entry->second;
      if (inbox.answers < kInboxAnswers) {
        inbox.entries.push_back({answer, true});
        ++inbox.answers;
      }
      return;
    }
  }
  SendText(id, answer);  // everything before it has been handled meanwhile
}

void WebsocketServerController::DrainInbox(uint64_t id) {
  for (;;) {
    Waiting next;
    {
      std::lock_guard<std::mutex> lock(_inboxMutex);
      next = _inbox[id].entries.front();
    }
    if (next.answer)
      SendText(id, next.text);
    else
      Bus::Dispatch(WS_RECV_MSG, id, next.text);
    std::lock_guard<std::mutex> lock(_inboxMutex);
    Inbox& inbox = _inbox[id];
    if (next.answer) {
      --inbox.answers;
    } else {
      --inbox.frames;
      inbox.bytes -= next.text.size();
    }
    inbox.entries.pop_front();
    if (inbox.entries.empty()) {
      _inbox.erase(id);
      return;
    }
  }
}

void WebsocketServerController::SendText(uint64_t id, const std::string& text) {
  auto msg = std::make_shared<WSSendMsg>();
  msg->payload = text;
  msg->binary = false;
  HandleSend(id, msg);
}

std::string WebsocketServerController::RefusalAnswer(const std::string& text) {
  Json::Value message;
  try {
    if (!Json::Reader().parse(text, message, false) || !message.isObject()) return {};
    const Json::Value& type = message["type"];
    if (!type.isInt()) return {};
    Json::Value answer(Json::objectValue);
    answer["type"] = type.asInt();
    answer["code"] = 0;
    answer["message"] = kInboxFullMessage;
    answer["data"] = Json::Value(Json::objectValue);
    answer["timestamp"] = static_cast<Json::Int64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    return answer.toStyledString();
  } catch (const std::exception&) {
    return {};  // nesting past the reader's depth limit: no answer, as for any malformed message
  }
}

void WebsocketServerController::HandleSend(uint64_t id, const std::shared_ptr<WSSendMsg>& msg) {
  if (!msg) return;
  std::lock_guard<std::mutex> lock(_signalMutex);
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
  std::lock_guard<std::mutex> lock(_signalMutex);
  for (const auto& entry : _signalClients) Send(entry.second, *msg);
}

void WebsocketServerController::HandleBroadcastVideo(const std::shared_ptr<std::string>& bytes) {
  if (!bytes) return;
  std::lock_guard<std::mutex> lock(_videoMutex);
  for (const auto& entry : _videoClients) entry.second->SendBinary(bytes->data(), bytes->size());
}

std::string WebsocketServerController::BinaryToBitString(const std::string& bytes) {
  std::string bits;
  bits.reserve(bytes.size() * 8);
  for (unsigned char byte : bytes)
    for (int bit = 7; bit >= 0; --bit) bits.push_back(byte & (1u << bit) ? '1' : '0');
  return bits;
}
