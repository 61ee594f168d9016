#pragma once
// The small always-on-top camera window at the lower right of the screen, into which the camera
// preview service draws, and the column of tip cards at the upper right. Bus commands arrive on
// any thread and are turned into queued signals, so all widget work runs on the main thread.
#include <QObject>
#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "bus/common_error_msg.h"

Q_DECLARE_METATYPE(CommonErrorMsg)

namespace Ui {
class CameraPreviewForm;
}

class CameraPreview : public QWidget {
  Q_OBJECT

 public:
  explicit CameraPreview(QWidget* parent = nullptr);
  ~CameraPreview() override;

  // Subscribes the preview commands and capture errors; the subscriptions end with the widget.
  void SubscribeBus();

  // The window size for a picture of width x height: 240 high, the picture's aspect, even width.
  static QSize MiniCameraSize(int width, int height);

 signals:
  void ShowCameraPreview(int w, int h);
  void HideCameraPreview();
  void GetHWND(uint32_t* hwnd);
  void ErrorMsg(CommonErrorMsg commonErrMsg);

 private slots:
  void ShowMiniCamera(int w, int h);
  void HideMiniCamera();
  void GetMiniCameraHwnd(uint32_t* hwnd);
  void ShowErrorMsg(CommonErrorMsg msg);
  void SomeErrorDialogClose(QObject* obj);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class CameraPreviewTest;
  static bool IsSameErrorDialog(QObject* dialog, const CommonErrorMsg& msg);

  std::unique_ptr<Ui::CameraPreviewForm> ui_;
  bool dragging_ = false;
  QPoint dragOffset_;
  std::deque<QPoint> freePlaces_;                        // sorted by y
  std::deque<std::pair<QPoint, QObject*>> openTips_;     // sorted by the place's y
  std::vector<uint32_t> subscriptions_;
};
