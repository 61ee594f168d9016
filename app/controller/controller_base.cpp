/*
 * Logs one line as the fallback when RegisterMsgHandler is not overridden.
 */
#include "controller/controller_base.h"

#include "app_log.h"

void ControllerBase::RegisterMsgHandler() {
  APP_LOG(1, "ControllerBase::RegisterMsgHandler") << "Default RegisterMsgHandler";
}
