#pragma once
// Base of every service. A service is made with make_shared, derives from
// enable_shared_from_this of itself too, and in Init subscribes its topics (binding member
// functions with shared_from_this()), so the bus and the timers keep it alive. Init runs once, on
// the main thread, before the Qt loop starts; handlers run later on other threads.
class ServiceBase {
 public:
  virtual ~ServiceBase() = default;
  virtual void Init() = 0;
};
