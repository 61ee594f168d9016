#pragma once
// Not built yet: the small always-on-top camera window. Subscribes nothing and shows nothing, so
// the program runs without it.
#include <QMetaType>
#include <QWidget>

#include "bus/common_error_msg.h"

Q_DECLARE_METATYPE(CommonErrorMsg)

class CameraPreview : public QWidget {
 public:
  CameraPreview();
  // Subscribes the view's topics; called before any service exists, so its handlers run first.
  void SubscribeBus() {}
};
