/*
 * Builds the controllers through make_shared because their RegisterMsgHandler may call
 * shared_from_this, which throws when no shared_ptr owns the object.
 */
#include "controller/controller_manager.h"

#include "controller/sabrel_reporter_controller.h"
#include "controller/web_frontend_controller.h"
#include "controller/websocket_server_controller.h"

ControllerManager::ControllerManager() {
  controllers_.push_back(std::make_shared<WebFrontendController>());
  controllers_.push_back(std::make_shared<WebsocketServerController>());
  controllers_.push_back(std::make_shared<SabrelReporterController>());
}
