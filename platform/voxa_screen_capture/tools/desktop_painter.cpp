// Repaints the whole root window of an X display every picture, so that a desktop capture has a
// moving screen to grab and encode, as in a live that shows a video or a scrolling page:
//
//     desktop_painter [fps] [seconds]
//
// The scene is drawn once into server-side pixmaps (coloured bars with text-like blocks, twice
// the screen wide, and a few noise tiles); each picture is then a copy inside the server (the
// bars scrolled by a few pixels, a noise tile moved across), so the painter's own cost stays
// small and the same for every program grabbing the screen. Paced by CLOCK_MONOTONIC. Ends after
// `seconds` (default: never), on SIGINT or SIGTERM, or when the display goes away.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int OnIoError(Display*) {
  std::fprintf(stderr, "desktop_painter: display lost\n");
  std::_Exit(1);
}

uint32_t Next(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Fills an image of 32-bit pixels with bars and text-like blocks (or noise) and uploads it.
Pixmap MakePixmap(Display* display, Window root, int depth, int width, int height, bool noise,
                  uint32_t seed) {
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  uint32_t state = seed;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t value;
      if (noise) {
        value = Next(state) & 0xFFFFFF;
      } else {
        const int bar = (x / 48) % 8;
        const uint32_t base = 0x203040u + static_cast<uint32_t>(bar) * 0x1A1410u;
        // Blocks of "text": short dark runs on a light band every 24 lines.
        const bool text_band = (y % 24) < 14 && ((x * 7 + (y / 24) * 13) % 61) < 40;
        value = text_band && ((x ^ y) & 3) ? 0x101010u : base + static_cast<uint32_t>(y / 9);
      }
      pixels[static_cast<size_t>(y) * width + x] = value;
    }
  }
  Pixmap pixmap = XCreatePixmap(display, root, width, height, depth);
  XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), depth,
                               ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), width, height,
                               32, 0);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
  XFreeGC(display, gc);
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  return pixmap;
}

}  // namespace

int main(int argc, char** argv) {
  const int fps = argc > 1 ? std::atoi(argv[1]) : 25;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.0;
  if (fps <= 0 || fps > 240) {
    std::fprintf(stderr, "usage: %s [fps] [seconds]\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "desktop_painter: cannot open display %s\n", XDisplayName(nullptr));
    return 1;
  }
  XSetIOErrorHandler(OnIoError);
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int depth = DefaultDepth(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  if (depth != 24 && depth != 32) {
    std::fprintf(stderr, "desktop_painter: needs a 24-bit display, not %d\n", depth);
    return 1;
  }
  const Pixmap scene = MakePixmap(display, root, depth, width * 2, height, false, 1);
  constexpr int kTile = 192;
  Pixmap tiles[4];
  for (int i = 0; i < 4; ++i) tiles[i] = MakePixmap(display, root, depth, kTile, kTile, true, 7 + i);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSync(display, False);

  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long period_ns = 1000000000L / fps;
  const long total = seconds > 0 ? static_cast<long>(seconds * fps) : -1;
  for (long picture = 0; !g_stop && (total < 0 || picture < total); ++picture) {
    const int offset = static_cast<int>((picture * 6) % width);
    XCopyArea(display, scene, root, gc, offset, 0, width, height, 0, 0);
    const int tx = static_cast<int>((picture * 17) % (width - kTile));
    const int ty = static_cast<int>((picture * 5) % (height - kTile));
    XCopyArea(display, tiles[picture % 4], root, gc, 0, 0, kTile, kTile, tx, ty);
    XSync(display, False);
    next.tv_nsec += period_ns;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  XFreeGC(display, gc);
  for (Pixmap tile : tiles) XFreePixmap(display, tile);
  XFreePixmap(display, scene);
  XCloseDisplay(display);
  return 0;
}
