/*
 * Turns a background picture and two lines of text into one I420 frame. The constructor fixes the
 * poster's size and font sizes; CreatePoster then loads the background anew at each call, has it
 * fitted to that size, draws both texts on it and converts the pixels. A failure on the way
 * returns the frame with its size but no data, so a caller has to check the data pointer.
 */
#include "service/capture/poster_service.h"

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPen>
#include <libyuv/convert_from_argb.h>

#include "app_log.h"
#include "application/application/application.h"
#include "bus/records.h"
#include "foundation/config/layered_configuration.h"

namespace {

constexpr char kFontFamily[] = "Microsoft YaHei UI";
constexpr int kTitleWeight = 81;      // extra bold
constexpr int kPresenterWeight = 75;  // bold
constexpr int kMaxWidth = 7680;
constexpr int kMaxHeight = 4320;

Vorlan::LayeredConfiguration& Config() { return *___GetGlobalApplication___()->GetConfig(); }

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The background scaled into exactly width x height 32-bit pixels: a picture of another shape is
// centred on black (the conversion reads width x height pixels), any pixel format converted.
QImage Fitted(const QImage& background, int width, int height) {
  const QImage scaled = background.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (scaled.width() == width && scaled.height() == height && scaled.format() == QImage::Format_RGB32) {
    return scaled;
  }
  QImage canvas(width, height, QImage::Format_RGB32);
  // The canvas is null when its memory cannot be had; CreatePoster checks for that.
  if (canvas.isNull()) return canvas;
  canvas.fill(Qt::black);
  // The text size follows the background's resolution, as it would without the padding.
  canvas.setDotsPerMeterX(scaled.dotsPerMeterX());
  canvas.setDotsPerMeterY(scaled.dotsPerMeterY());
  QPainter painter(&canvas);
  // A 1000x1000 background on a 1920x1080 poster is scaled to 1080x1080 and drawn at x = (1920 -
  // 1080) / 2 = 420, y = 0.
  painter.drawImage((width - scaled.width()) / 2, (height - scaled.height()) / 2, scaled);
  return canvas;
}

void DrawText(QPainter& painter, const char* key, int size, int weight, const std::string& text) {
  auto& config = Config();
  const std::string prefix(key);
  const int x = config.GetInt(prefix + ".x1");
  const int y = config.GetInt(prefix + ".y1");
  // The x2 and y2 settings serve as the rectangle's width and height, not as its far corner.
  const int w = config.GetInt(prefix + ".x2");
  const int h = config.GetInt(prefix + ".y2");
  painter.setPen(QPen(Qt::white));
  // QFont replaces a size of 0 or less with a default of its own, so 1 is the least passed on.
  painter.setFont(QFont(kFontFamily, size > 0 ? size : 1, weight, false));
  painter.drawText(QRect(x, y, w, h), Qt::AlignCenter, FromUtf8(text));
}

}  // namespace

PosterService::PosterService() {
  auto& config = Config();
  save_ = config.GetBool("poster.save", false);
  save_path_ = config.GetString("application.datapath") + "/poster.bmp";
  title_font_size_ = config.GetInt("poster.title_fontsize", 20);
  presenter_font_size_ = config.GetInt("poster.username_fontsize", 18);
  width_ = config.GetInt("poster.w", 1920);
  height_ = config.GetInt("poster.h", 1080);
  // I420 needs even sizes.
  if (width_ < 2 || height_ < 2 || width_ > kMaxWidth || height_ > kMaxHeight) {
    APP_LOG(2, "PosterService::PosterService")
        << "poster size " << width_ << "x" << height_ << " unusable, 1920x1080 taken";
    width_ = 1920;
    height_ = 1080;
  }
  // Clears the lowest bit: 1921 becomes 1920. The check above leaves at least 2, so no size drops
  // to 0.
  width_ &= ~1;
  height_ &= ~1;
}

std::shared_ptr<VideoFrame> PosterService::CreatePoster(const std::string& title,
                                                        const std::string& presenter) {
  auto frame = std::make_shared<VideoFrame>();
  frame->width = width_;
  frame->height = height_;
  if (!qGuiApp) {
    APP_LOG(3, "PosterService::CreatePoster") << "no GUI application to draw the poster with";
    return frame;
  }
  const std::string path = Config().GetString("application.dir") + "/image/poster_back.jpg";
  const QImage background(FromUtf8(path));
  QImage image = background.isNull() ? QImage() : Fitted(background, width_, height_);
  // Declared after the image and so destroyed before it, also when DrawText throws: a painter must
  // not outlive the picture it draws on.
  QPainter painter;
  if (image.isNull() || !painter.begin(&image)) {
    APP_LOG(3, "PosterService::CreatePoster") << "QPainter begin image failed.";
    return frame;
  }
  // Font sizes are in points, which grow with the picture's resolution; dividing by the factor
  // keeps the pixel height. At 120 dpi the factor is 1.25, so a title of 20 becomes 16 points,
  // about 27 pixels, as 20 points are at 96 dpi. The cast drops fractions: 18 gives 14.4 and then
  // 14.
  const int dpi = painter.device()->logicalDpiX();
  const double factor = dpi > 0 ? dpi / 96.0 : 1.0;
  DrawText(painter, "title", static_cast<int>(title_font_size_ / factor), kTitleWeight, title);
  DrawText(painter, "user", static_cast<int>(presenter_font_size_ / factor), kPresenterWeight, presenter);
  painter.end();
  if (save_) {
    APP_LOG(1, "PosterService::CreatePoster") << "save poster to poster.bmp.";
    // The path is fixed, so each saved poster overwrites the one before.
    image.save(FromUtf8(save_path_));
  }
  // I420 holds a full Y plane, then U and V at a quarter of it each: 1920x1080 takes 2073600 + 2 *
  // 518400 = 3110400 bytes.
  const size_t luma = static_cast<size_t>(width_) * height_;
  auto data = std::make_shared<std::string>(luma * 3 / 2, '\0');
  auto* y = reinterpret_cast<uint8_t*>(&(*data)[0]);
  uint8_t* u = y + luma;
  uint8_t* v = u + luma / 4;
  // Format_RGB32 lies in memory as B, G, R and a filler byte on a little-endian machine, the order
  // libyuv calls ARGB. Fitted guarantees that format and the exact size read here.
  libyuv::ARGBToI420(image.constBits(), image.bytesPerLine(), y, width_, u, width_ / 2, v,
                     width_ / 2, width_, height_);
  frame->data = data;
  return frame;
}
