// The typed topics on the real bus: what a publication puts into the two arguments, what typed
// handlers receive, and the special argument forms (null, empty, result holders).
#include "bus/topics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "bus/report_texts.h"
#include "tests/support/runtime_fixture.h"

namespace {

using corvane_test::RuntimeTest;

// The argument types of the last publication a subscriber saw; written on pool workers.
class Seen {
 public:
  void Note(const Vorlan::any& a1, const Vorlan::any& a2) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the pair of the publication before, so a reader sees both types of one publication
    // and never a mix of two.
    types_ = {a1.type(), a2.type()};
  }
  // Empty until a publication arrived.
  std::vector<std::type_index> Types() const {
    // Returns a copy made under the lock, since the test thread polls this while a worker may be
    // in Note.
    std::lock_guard<std::mutex> lock(mutex_);
    return types_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::type_index> types_;  // guarded by mutex_
};

class TopicsTest : public RuntimeTest {
 protected:
  // Records the types a raw subscriber of (group, id) sees.
  std::shared_ptr<Seen> Watch(int group, int id) {
    auto seen = std::make_shared<Seen>();
    // Subscribes by plain numbers and takes the raw any pair, so the types are seen as they
    // travel, before a typed handler could convert them. The lambda shares ownership of the
    // recorder, which therefore outlives the test's own pointer if a late publication arrives.
    Vorlan::GetMessageBus()->Subscribe(
        group, id, [seen](Vorlan::any a1, Vorlan::any a2) { seen->Note(a1, a2); });
    return seen;
  }
};

TEST_F(TopicsTest, PublicationsCarryTheTypesOfTheirTopic) {
  // group and id repeat the numbers of the topic that publish uses; if they differ, the watcher
  // hears nothing and the case times out. a1 and a2 are the types the topic declares, not those of
  // the literals passed: 7u must arrive as uint64_t, "hi" as std::string, and the ints 3 and 1 as
  // unsigned int.
  struct Case {
    const char* name;
    int group, id;
    std::function<void()> publish;
    std::type_index a1, a2;
  } cases[] = {
      {"connection id and text", 0, 0, [] { Bus::PublishAsync(WS_RECV_MSG, 7u, "hi"); },
       typeid(uint64_t), typeid(std::string)},
      {"bool and null", 1, 8, [] { Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr); },
       typeid(bool), typeid(std::nullptr_t)},
      {"static text and empty", 6, 0,
       [] { Bus::PublishAsync(REPORT_EXCEPTION, EventCode::kCameraOpenFailed, Bus::Empty{}); },
       typeid(const char*), typeid(void)},
      {"stop with a holder", 1, 11,
       [] { Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(false), nullptr); },
       typeid(std::shared_ptr<bool>), typeid(std::nullptr_t)},
      {"stop posted without one", 1, 11,
       [] { Bus::PublishAsync(CMD_STOP_LIVE, Bus::Empty{}, Bus::Empty{}); }, typeid(void),
       typeid(void)},
      {"failed check", 5, 0, [] { Bus::Publish(CHECK_SERVER_RESULT, false, nullptr); },
       typeid(bool), typeid(std::nullptr_t)},
      {"width and height", 4, 5, [] { Bus::Publish(PREVIEW_FRAME_SIZE, 640, 480); }, typeid(int),
       typeid(int)},
      {"frame counts", 2, 3, [] { Bus::PublishAsync(EVT_FRAME_COUNTS, 3, 1); },
       typeid(unsigned int), typeid(unsigned int)},
      {"a live ended, by its generation", 2, 10,
       [] { Bus::PublishAsync(EVT_LIVE_STOPPED, 3, nullptr); }, typeid(uint64_t),
       typeid(std::nullptr_t)},
      {"a live taken, by its generation", 2, 14,
       [] { Bus::Publish(EVT_LIVE_STARTED, 4, nullptr); }, typeid(uint64_t),
       typeid(std::nullptr_t)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the recorder of the case before, so each publication reaches just the one made for it.
    Vorlan::GetMessageBus()->UnsubscribeAll();
    auto seen = Watch(c.group, c.id);
    c.publish();
    const std::vector<std::type_index> expected{c.a1, c.a2};
    // Polls because PublishAsync delivers on a pool worker; after a plain Publish the types are
    // already there at the first look.
    ASSERT_TRUE(WaitFor([&] { return seen->Types() == expected; }))
        << (seen->Types().empty() ? "nothing arrived" : seen->Types()[0].name());
  }
}

TEST_F(TopicsTest, TypedHandlersReceiveValuesAndFillResultHolders) {
  std::wstring cameraId;
  Bus::Subscribe(CMD_SWITCH_CAMERA, [&](const StartCameraCfg& cfg,
                                        const std::shared_ptr<CommonErrorMsg>& result) {
    cameraId = cfg.id;
    *result = MakeCommonErrorMsg(ErrorCode::kCameraInUse);
  });
  auto result = std::make_shared<CommonErrorMsg>();
  // The handler writes through references to locals, which works because Publish returns after the
  // handler has run. The holder is shared, so what the handler stores in it is read back through
  // result below.
  Bus::Publish(CMD_SWITCH_CAMERA, StartCameraCfg{L"cam-1", L"Camera"}, result);
  EXPECT_EQ(cameraId, L"cam-1");
  EXPECT_EQ(result->code, 11);
  EXPECT_EQ(result->detail, "摄像头已被占用");
}

TEST_F(TopicsTest, AbsentArgumentsReachTypedHandlersAsDefaults) {
  // Atomic because the posted stop runs its handler on a pool worker while the test thread reads
  // the counts.
  std::atomic<int> stops{0};
  std::atomic<int> withHolder{0};
  Bus::Subscribe(CMD_STOP_LIVE, [&](const std::shared_ptr<bool>& result, std::nullptr_t) {
    // A stop posted with Empty arrives as a null holder, so it must be tested before it is written
    // to. Of the two stops below just the first has one: stops reaches 2 and withHolder stays at
    // 1.
    if (result) {
      *result = true;
      ++withHolder;
    }
    ++stops;
  });
  std::vector<size_t> checked;
  Bus::Subscribe(CHECK_SERVER_RESULT,
                 [&](bool ok, const std::vector<InUseStreamServerInfo>& servers) {
                   // 99 marks a failed check and cannot be mistaken for the size of the one-server
                   // list, so the two publications below leave 99, then 1.
                   checked.push_back(ok ? servers.size() : 99);
                 });

  auto holder = std::make_shared<bool>(false);
  Bus::Publish(CMD_STOP_LIVE, holder, nullptr);
  Bus::PublishAsync(CMD_STOP_LIVE, Bus::Empty{}, Bus::Empty{});
  ASSERT_TRUE(WaitFor([&] { return stops == 2; }));
  EXPECT_TRUE(*holder);
  EXPECT_EQ(withHolder, 1);

  // The null stands where the handler expects a vector; the call must still reach it instead of
  // failing on the cast.
  Bus::Publish(CHECK_SERVER_RESULT, false, nullptr);
  Bus::Publish(CHECK_SERVER_RESULT, true,
               std::vector<InUseStreamServerInfo>{{"s1", "rtmp://a/live/x"}});
  EXPECT_EQ(checked, (std::vector<size_t>{99, 1}));
}

// any_cast wants the exact type: the int 1 is not converted to bool. The cast for the first
// handler throws, the exception leaves Publish, and the second handler is never reached, so later
// stays 0.
TEST_F(TopicsTest, AForeignTypeOnATopicStopsTheSynchronousPublication) {
  int later = 0;
  Bus::Subscribe(CMD_CAMERA_ENABLE, [](bool, std::nullptr_t) {});
  Bus::Subscribe(CMD_CAMERA_ENABLE, [&](bool, std::nullptr_t) { ++later; });
  // Only a raw publication can carry the wrong type.
  EXPECT_THROW(Vorlan::GetMessageBus()->Publish(1, 9, Vorlan::any(1), Vorlan::any(nullptr)),
               Vorlan::bad_any_cast);
  EXPECT_EQ(later, 0);
}

}  // namespace
