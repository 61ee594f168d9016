/*
 * Fills a frameless card with a title and a text and lets a single-shot timer delete it. The
 * constructor chooses the look and ties the timeout to deletion; ShowMsg then sets the text,
 * starts the timer and shows the card.
 */
#include "view/tips_dialog.h"

#include "app_log.h"
#include "ui_tips_dialog.h"

namespace {
constexpr int kLifeMs = 8000;
}

// The pictures are compiled into a static library, whose resources must be registered by hand.
static void InitViewResources() {
  static const bool done = [] {
    // This macro cannot be used inside a namespace, so the function stands outside the unnamed one
    // above.
    Q_INIT_RESOURCE(view);
    return true;
  }();
  (void)done;
}

TipsDialog::TipsDialog(bool isError) : QDialog(nullptr), ui_(std::make_unique<Ui::TipsDialog>()) {
  InitViewResources();
  ui_->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                 Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  hide();
  // The form's own styles serve for errors; only a notice replaces them.
  if (!isError) {
    ui_->picLabel->setStyleSheet(
        "QLabel{background-color: rgba(0,0,0,0%); border-image: url(:/pic/ui_pic/noerror_circle.png);}");
    ui_->titleLabel->setStyleSheet(
        "QLabel{background: transparent; color: #2C3144; font-family: \"Microsoft YaHei UI\"; "
        "font-size: 16px; line-height: 24px;}");
  }
  // deleteLater waits for the event loop, so the card is not destroyed inside its own timer's
  // signal. A card left to time out must be on the heap.
  connect(&timer_, &QTimer::timeout, this, &QObject::deleteLater);
}

TipsDialog::~TipsDialog() { APP_LOG(1, "TipsDialog::~TipsDialog") << "tips dialog free"; }

void TipsDialog::ShowMsg(int x, int y, const CommonErrorMsg& msg) {
  msg_ = msg;
  ui_->titleLabel->setText(QString::fromUtf8(msg.title.c_str()));
  ui_->msgLabel->setText(QString::fromUtf8(msg.detail.c_str()));
  move(x, y);
  timer_.setSingleShot(true);
  timer_.setInterval(kLifeMs);
  timer_.start();
  show();
  APP_LOG(1, "TipsDialog::ShowMsg") << "show error title:" << msg.title << " | msg:" << msg.detail
                                    << " | x:" << x << " | y:" << y;
}
