#pragma once
// Draws the poster shown while no source is on: the background image beside the executable with
// the live title and the presenter's name in white, as one I420 picture. Its settings are read
// once, at construction; the text positions at every drawing. Needs the program's Qt GUI
// application; any thread may draw.
#include <memory>
#include <string>

struct VideoFrame;

class PosterService {
 public:
  PosterService();

  // A frame of the poster's size; without data when the background cannot be drawn on.
  // Throws the configuration's exceptions when a text position is missing or no number.
  std::shared_ptr<VideoFrame> CreatePoster(const std::string& title, const std::string& presenter);

 private:
  bool save_;
  std::string save_path_;
  int title_font_size_;
  int presenter_font_size_;
  int width_;
  int height_;
};
