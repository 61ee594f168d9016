// A host for the WebSocket controller's process-level tests and benchmark: the real runtime with
// the "HttpServerSystem" plug-in from coreSystem/, the real WebsocketServerController, and in
// place of the web front-end controller a small handler of WS_RECV_MSG that answers through the
// bus as the real one does. For a text frame from connection <id>:
//   "bcast:<text>"       WS_BROADCAST_SIGNAL with <text>
//   "bin:<bytes>"        WS_SEND_MSG to <id>, binary
//   "to:<n>:<text>"      WS_SEND_MSG to connection <n>
//   "video:<bytes>"      WS_BROADCAST_VIDEO with <bytes>
//   "whoami"             WS_SEND_MSG to <id> with <id> in decimal
//   "hold:<path>"        waits (at most 60 s) until the file <path> exists, then WS_SEND_MSG
//                        to <id> with "held": the connection's next frames wait meanwhile
//   anything else        WS_SEND_MSG to <id> with the same text
// It prints "ready <server> <port>" for each instance once the controller has registered, and
// "recv <id> <size>" for each WS_RECV_MSG.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "application/application/application.h"
#include "application/component/message_bus.h"
#include "bus/topics.h"
#include "controller/websocket_server_controller.h"

namespace {

void Print(const std::string& line) {
  static std::mutex out;
  std::lock_guard<std::mutex> lock(out);
  std::cout << line << std::endl;
}

std::shared_ptr<WSSendMsg> Msg(const std::string& payload, bool binary = false) {
  auto msg = std::make_shared<WSSendMsg>();
  msg->payload = payload;
  msg->binary = binary;
  return msg;
}

void OnRecv(uint64_t id, const std::string& text) {
  Print("recv " + std::to_string(id) + " " + std::to_string(text.size()));
  if (text.rfind("bcast:", 0) == 0) {
    Bus::PublishAsync(WS_BROADCAST_SIGNAL, nullptr, Msg(text.substr(6)));
  } else if (text.rfind("bin:", 0) == 0) {
    Bus::PublishAsync(WS_SEND_MSG, id, Msg(text.substr(4), true));
  } else if (text.rfind("to:", 0) == 0) {
    const auto colon = text.find(':', 3);
    Bus::PublishAsync(WS_SEND_MSG, std::stoull(text.substr(3, colon - 3)),
                      Msg(text.substr(colon + 1)));
  } else if (text.rfind("video:", 0) == 0) {
    // Nothing in the program publishes this topic; the bus takes it all the same.
    Vorlan::GetMessageBus()->PublishAsync(WS_BROADCAST_VIDEO.kGroup, WS_BROADCAST_VIDEO.kId,
                                          std::make_shared<std::string>(text.substr(6)),
                                          Vorlan::any());
  } else if (text.rfind("hold:", 0) == 0) {
    // Not a pool task: the pool may have no other worker free to bring a release.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ignored;
    while (!std::filesystem::exists(text.substr(5), ignored) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Bus::PublishAsync(WS_SEND_MSG, id, Msg("held"));
  } else if (text == "whoami") {
    Bus::PublishAsync(WS_SEND_MSG, id, Msg(std::to_string(id)));
  } else {
    Bus::PublishAsync(WS_SEND_MSG, id, Msg(text));
  }
}

class ControllerHost : public Vorlan::Application {
 protected:
  int Main(const std::vector<std::string>&) override {
    auto controller = std::make_shared<WebsocketServerController>();
    controller->RegisterMsgHandler();
    Bus::Subscribe(WS_RECV_MSG, Bus::Handler<decltype(WS_RECV_MSG)>(OnRecv));
    if (Vorlan::Component::HttpServer* http = GetHttpServer()) {
      http->Open();
      for (const char* name : {"websocket1", "websocket2", "websocket3", "websocket4"})
        if (auto* server = http->GetServer(name))
          Print(std::string("ready ") + name + " " + std::to_string(server->GetPort()));
    } else {
      Print("no HttpServerSystem");
    }
    WaitForTerminate();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  {
    ControllerHost host;
    code = host.Run(argc, argv);
  }
  Print("exit");
  return code;
}
