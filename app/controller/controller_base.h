#pragma once
// Base of every controller. A controller is made with make_shared (by the ControllerManager) and
// derives from enable_shared_from_this of itself too; RegisterMsgHandler subscribes its topics,
// then Start runs, both once on the main thread.
class ControllerBase {
 public:
  virtual ~ControllerBase() = default;
  virtual void Start() {}
  virtual void RegisterMsgHandler();
};
