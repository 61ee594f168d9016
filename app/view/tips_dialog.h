#pragma once
// A card showing one user-visible message at the upper right of the screen for 8 s, after which
// it deletes itself. Main thread only.
#include <QDialog>
#include <QTimer>
#include <memory>

#include "bus/common_error_msg.h"

namespace Ui {
class TipsDialog;
}

class TipsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TipsDialog(bool isError);
  ~TipsDialog() override;

  // Shows `msg` with the card's top-left corner at (x, y) and starts its 8 s life.
  void ShowMsg(int x, int y, const CommonErrorMsg& msg);
  CommonErrorMsg GetMsg() const { return msg_; }
  // The card's life; restarting it keeps the card 8 s from now.
  QTimer& Timer() { return timer_; }

 private:
  std::unique_ptr<Ui::TipsDialog> ui_;
  QTimer timer_;
  CommonErrorMsg msg_;
};
