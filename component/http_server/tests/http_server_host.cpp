// A host program for the component's process-level tests: the real runtime loads the plug-in
// from coreSystem/, and Main registers the path "/echo" on every instance. It prints what the
// tests need to see, one line per event:
//   "ready <server> <port>"                       each instance, once registered and open
//   "connect <server> <id> <thread>"              connect callback; the thread as the kernel names it
//   "close <server> <id> <messages>"              close callback, with the messages seen before
//   "FAULT <what>"                                a callback out of its promised order
// Each text message is answered by its own text, a binary one by its bytes, except these texts:
//   "flood:<count>:<size>"   sends count text messages of size bytes at once
//   "broadcast:<text>"       sends text to every open connection of every instance
//   "headers"                answers with the request headers, one "name: value" per line
//   "close:<status>:<text>"  sends "closing", then closes with that status and reason
// A handshake carrying "X-Refuse" is refused by the validate callback; one that offers a
// subprotocol gets "Sec-WebSocket-Protocol: null" back; one carrying "X-Split" makes the callback
// try to set a response header with a line break in it.
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "application/application/application.h"
#include "component/http_server/http_server.h"
#include "platform/os/thread_name.h"

namespace {

using Vorlan::Http::WebsocketConnectionPtr;

std::mutex g_mutex;
std::map<uint64_t, WebsocketConnectionPtr> g_open;  // guarded by g_mutex
std::map<uint64_t, uint64_t> g_messages;            // guarded by g_mutex
std::set<uint64_t> g_closed;                        // guarded by g_mutex

void Print(const std::string& line) {
  static std::mutex out;
  std::lock_guard<std::mutex> lock(out);
  std::cout << line << std::endl;
}

void OnMessage(const WebsocketConnectionPtr& c, const std::string& data, bool binary) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_open.count(c->GetId()) || g_closed.count(c->GetId()))
      Print("FAULT message outside connect..close on " + std::to_string(c->GetId()));
    ++g_messages[c->GetId()];
  }
  if (binary) {
    c->SendBinary(data.data(), data.size());
  } else if (data.rfind("flood:", 0) == 0) {
    const auto colon = data.find(':', 6);
    const int count = std::stoi(data.substr(6, colon - 6));
    const std::string text(std::stoul(data.substr(colon + 1)), 'x');
    for (int i = 0; i < count; ++i) c->SendText(text);
  } else if (data.rfind("broadcast:", 0) == 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& entry : g_open) entry.second->SendText(data.substr(10));
  } else if (data.rfind("close:", 0) == 0) {
    const auto colon = data.find(':', 6);
    c->SendText("closing");
    c->Close(static_cast<uint16_t>(std::stoi(data.substr(6, colon - 6))), data.substr(colon + 1));
    c->SendText("after the close");  // dropped
  } else if (data == "headers") {
    std::string text;
    for (const auto& header : c->GetRequestHeaders()) text += header.first + ": " + header.second + "\n";
    c->SendText(text);
  } else {
    c->SendText(data);
  }
}

class HttpServerHost : public Vorlan::Application {
 protected:
  int Main(const std::vector<std::string>&) override {
    auto* component =
        dynamic_cast<Vorlan::Component::HttpServer*>(GetSubsystem("HttpServerSystem").get());
    if (!component) {
      Print("no HttpServerSystem");
      return 1;
    }
    for (const char* name : {"websocket1", "websocket2", "websocket3", "websocket4"}) {
      Vorlan::Http::Server* server = component->GetServer(name);
      if (!server) continue;
      const std::string serverName = name;
      server->AddWebsocketEndpoint(
          "/echo",
          [serverName](const WebsocketConnectionPtr& c) {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_open.emplace(c->GetId(), c).second) Print("FAULT second connect");
            Print("connect " + serverName + " " + std::to_string(c->GetId()) + " " +
                  Platform::GetCurrentThreadKernelName());
          },
          [serverName](const WebsocketConnectionPtr& c) {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_open.erase(c->GetId())) Print("FAULT close without connect");
            if (!g_closed.insert(c->GetId()).second) Print("FAULT second close");
            Print("close " + serverName + " " + std::to_string(c->GetId()) + " " +
                  std::to_string(g_messages[c->GetId()]));
          },
          OnMessage,
          [](const WebsocketConnectionPtr& c) {
            const auto headers = c->GetRequestHeaders();
            if (headers.count("x-refuse")) return false;
            if (headers.count("x-split")) {
              c->SetResponseHeader("X-Split", "a\r\nSet-Cookie: planted=1");
              c->SetResponseHeader("Bad Name", "b");
              c->SetResponseHeader("X-Fine", "c");
            }
            if (headers.count("sec-websocket-protocol"))
              c->SetResponseHeader("Sec-WebSocket-Protocol", "null");
            return true;
          },
          nullptr);
    }
    component->Open();
    for (const char* name : {"websocket1", "websocket2", "websocket3", "websocket4"})
      if (Vorlan::Http::Server* server = component->GetServer(name))
        Print(std::string("ready ") + name + " " + std::to_string(server->GetPort()));
    WaitForTerminate();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  HttpServerHost host;
  const int code = host.Run(argc, argv);
  Print("exit");
  return code;
}
