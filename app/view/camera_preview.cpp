/*
 * Runs a frameless window whose native handle a renderer asks for, and a column of message cards
 * beside it. Bus handlers touch no widget: they emit this widget's own signals, and the
 * constructor has tied those to the slots that do the work. Show and handle requests each end in
 * an asynchronous bus notice for the requester. A card's place is held in openTips_ while the card
 * lives and passes to freePlaces_ when it is destroyed; both lists stay sorted by y, which the
 * choice of the next place relies on.
 */
#include "view/camera_preview.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <algorithm>

#include "app_log.h"
#include "application/component/accessors.h"
#include "application/component/message_bus.h"
#include "bus/topics.h"
#include "ui_camera_preview.h"
#include "view/tips_dialog.h"

Q_DECLARE_METATYPE(uint32_t*)

namespace {

// The step from one card's top to the next, so the column runs 32, 138, 244 and on.
constexpr int kTipHeight = 106;
constexpr int kTipTop = 32;

bool ByY(const QPoint& a, const QPoint& b) { return a.y() < b.y(); }

QRect PrimaryScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
}

}  // namespace

CameraPreview::CameraPreview(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::CameraPreviewForm>()) {
  // A queued signal copies its arguments by type name, so both names must match the signal
  // declarations; unregistered, a call from another thread would be dropped with a warning.
  qRegisterMetaType<CommonErrorMsg>("CommonErrorMsg");
  qRegisterMetaType<uint32_t*>("uint32_t*");
  ui_->setupUi(this);
  setWindowModality(Qt::WindowModal);
  // The default connection type is decided at each emit: a direct call on the widget's own thread,
  // a queued one from any other.
  connect(this, &CameraPreview::ShowCameraPreview, this, &CameraPreview::ShowMiniCamera);
  connect(this, &CameraPreview::HideCameraPreview, this, &CameraPreview::HideMiniCamera);
  connect(this, &CameraPreview::GetHWND, this, &CameraPreview::GetMiniCameraHwnd);
  connect(this, &CameraPreview::ErrorMsg, this, &CameraPreview::ShowErrorMsg);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                 Qt::WindowStaysOnTopHint);
  hide();
  // The renderer draws into the native window; Qt must not paint over it.
  setUpdatesEnabled(false);
}

CameraPreview::~CameraPreview() {
  // The handlers capture this, so they must be off the bus before the widget is gone. The bus
  // itself may already have ended, hence the null check.
  if (auto* bus = Vorlan::GetMessageBus()) {
    for (uint32_t id : subscriptions_) bus->Unsubscribe(id);
  }
}

void CameraPreview::SubscribeBus() {
  subscriptions_.push_back(Bus::Subscribe(PREVIEW_SHOW_WINDOW, [this](int w, int h) { emit ShowCameraPreview(w, h); }));
  subscriptions_.push_back(
      Bus::Subscribe(PREVIEW_HIDE_WINDOW, [this](std::nullptr_t, std::nullptr_t) { emit HideCameraPreview(); }));
  // The pointer travels through the signal as it is, so the requester's variable must outlive the
  // slot call that writes to it.
  subscriptions_.push_back(
      Bus::Subscribe(PREVIEW_GET_HWND, [this](unsigned int* hwnd, std::nullptr_t) { emit GetHWND(hwnd); }));
  // Errors reach the user through the front end; the preview shows no tip for them.
  subscriptions_.push_back(Bus::Subscribe(EVT_CAPTURE_ERROR, [](const CommonErrorMsg&, std::nullptr_t) {}));
}

QSize CameraPreview::MiniCameraSize(int width, int height) {
  if (width <= 0 || height <= 0) return QSize(320, 240);  // no picture size to follow
  // A 1280x720 picture gives 240 / 0.5625 = 426.67, cut to 426. One of 720x404 gives 427, which
  // the next line lowers to 426 to keep it even.
  int w = static_cast<int>(240.0f / (static_cast<float>(height) / static_cast<float>(width)));
  w -= w % 2;
  return QSize(w, 240);
}

void CameraPreview::ShowMiniCamera(int w, int h) {
  // Size and place are set only while hidden, so a visible window stays where the user dragged it,
  // and keeps its size even when the new picture has another shape.
  if (isHidden()) {
    raise();
    const QRect screen = PrimaryScreen();
    const QSize size = MiniCameraSize(w, h);
    resize(size);
    APP_LOG(1, "CameraPreview::ShowMiniCamera")
        << "MiniCamera Size(" << size.width() << "*" << size.height() << ")";
    // For a 320x240 window on a 1920x1080 screen this is (1550, 650).
    move(screen.width() - size.width() - 50, screen.height() - 430);
    show();
  }
  // Sent for an already visible window too, so every show request gets its notice.
  Bus::PublishAsync(PREVIEW_WINDOW_SHOWN, nullptr, nullptr);
}

void CameraPreview::HideMiniCamera() {
  ui_->CameraShowLabel->clear();
  ui_->CameraShowLabel->hide();
  hide();
}

void CameraPreview::GetMiniCameraHwnd(uint32_t* hwnd) {
  // winId() creates the native window when there is none yet, so a handle can be had before the
  // first show.
  const uint32_t id = static_cast<uint32_t>(winId());
  APP_LOG(1, "CameraPreview::GetMiniCameraHwnd") << "GetMiniCameraHwnd:" << id;
  // Written before the notice goes out, so whoever the notice wakes finds the handle in place.
  if (hwnd) *hwnd = id;
  Bus::PublishAsync(PREVIEW_HWND_READY, nullptr, nullptr);
}

bool CameraPreview::IsSameErrorDialog(QObject* dialog, const CommonErrorMsg& msg) {
  auto* tips = qobject_cast<TipsDialog*>(dialog);
  if (!tips) return false;
  const CommonErrorMsg shown = tips->GetMsg();
  return shown.code == msg.code && shown.title == msg.title && shown.detail == msg.detail;
}

void CameraPreview::ShowErrorMsg(CommonErrorMsg msg) {
  for (auto& tip : openTips_) {
    if (IsSameErrorDialog(tip.second, msg)) {
      APP_LOG(1, "CameraPreview::ShowErrorMsg") << "same error only show once,now reset timer.";
      APP_LOG(1, "CameraPreview::ShowErrorMsg")
          << "error:[" << msg.code << " - " << msg.title << " - " << msg.detail
          << "].same error only show once,now reset timer.";
      // Starting a running timer begins its interval again, so a repeated message gets its full
      // life instead of a second card.
      qobject_cast<TipsDialog*>(tip.second)->Timer().start();
      return;
    }
  }
  auto* dialog = new TipsDialog(msg.code != 0);
  QPoint place;
  // Gaps are filled from the top. With cards at 32, 138, 244 and 350, closing the second makes 138
  // the next place; the card after that goes to 456.
  if (!freePlaces_.empty()) {
    place = freePlaces_.front();
    freePlaces_.pop_front();
  } else {
    const QRect screen = PrimaryScreen();
    // QRect::right() is left + width - 1, so a screen 1920 wide gives 1919 - 0 - 319 = 1600.
    place.setX(screen.right() - screen.left() - 319);
    place.setY(openTips_.empty() ? kTipTop : openTips_.back().first.y() + kTipHeight);
  }
  // The card has no parent and deletes itself, so it can outlive this widget; Qt then drops the
  // connection.
  connect(dialog, &QObject::destroyed, this, &CameraPreview::SomeErrorDialogClose);
  dialog->ShowMsg(place.x(), place.y(), msg);
  openTips_.emplace_back(place, dialog);
  // A card in a reused gap was appended at the end; sorting makes back() the lowest card again.
  std::stable_sort(openTips_.begin(), openTips_.end(),
                   [](const auto& a, const auto& b) { return ByY(a.first, b.first); });
}

// Runs from the card's QObject destructor, when its TipsDialog part is already gone, so obj serves
// only as an address to compare.
void CameraPreview::SomeErrorDialogClose(QObject* obj) {
  auto it = std::find_if(openTips_.begin(), openTips_.end(), [obj](const auto& tip) { return tip.second == obj; });
  if (it == openTips_.end()) return;
  freePlaces_.push_back(it->first);
  openTips_.erase(it);
  std::stable_sort(openTips_.begin(), openTips_.end(),
                   [](const auto& a, const auto& b) { return ByY(a.first, b.first); });
  std::stable_sort(freePlaces_.begin(), freePlaces_.end(), ByY);
}

void CameraPreview::mousePressEvent(QMouseEvent* event) {
  // Subtracting this offset from the cursor's global position keeps the grabbed point under the
  // cursor: grabbed at (10, 10) and dragged to (500, 400), the window moves to (490, 390).
  dragOffset_ = event->pos();
  if (event->button() == Qt::LeftButton && event->type() == QEvent::MouseButtonPress) dragging_ = true;
}

void CameraPreview::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) move(event->globalPos() - dragOffset_);
}

void CameraPreview::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

// An ignored close event leaves the window open, so a close request from the window system does
// not end the preview.
void CameraPreview::closeEvent(QCloseEvent* event) { event->ignore(); }
