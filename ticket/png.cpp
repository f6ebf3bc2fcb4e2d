// The one translation unit that includes libpng.

#include "ticket/png.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace orvanta::ticket {
namespace {

// The cap is applied after the fit to the paper's width, so a tall logo comes out narrower than
// the paper.
constexpr int kLogoMaxHeight = 240;

// A grey image, 0 black to 255 white, as read.
struct Grey {
  int Width = 0;
  int Height = 0;
  // One byte a pixel, row after row: pixel (x, y) is at y * Width + x.
  std::vector<std::uint8_t> Pixels;
};

// Works in two steps: the begin call reads the header, and the format chosen after it decides how
// the finish call delivers the pixels. The early returns free the image themselves; a finished
// read has already released it.
std::expected<Grey, std::string> ReadGrey(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("not a readable PNG (" + why + ")");
  }
  // Checked before the buffer is allocated, so a header cannot ask for more than 20000 * 20000 * 2
  // bytes. LogoFromPNG also divides by both sides, so neither may be zero.
  if (image.width == 0 || image.height == 0 || image.width > 20000 || image.height > 20000) {
    png_image_free(&image);
    return std::unexpected("not a readable PNG (size out of range)");
  }
  // Grey and alpha, one byte each. This must come before PNG_IMAGE_SIZE, which is worked out from
  // the format.
  image.format = PNG_FORMAT_GA;
  std::vector<std::uint8_t> ga(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, ga.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("not a readable PNG (" + why + ")");
  }
  Grey g{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  g.Pixels.resize(static_cast<std::size_t>(g.Width) * g.Height);
  for (std::size_t i = 0; i < g.Pixels.size(); ++i) {
    // Over white paper: what is transparent does not print.
    const int grey = ga[2 * i];
    const int alpha = ga[2 * i + 1];
    // Black at alpha 128 gives 255 * 127 / 255 = 127; at alpha 0 every grey gives 255, plain
    // paper.
    g.Pixels[i] = static_cast<std::uint8_t>((grey * alpha + 255 * (255 - alpha)) / 255);
  }
  return g;
}

void Write(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

// A string has nothing to flush, but given a null callback libpng would fall back on its own,
// which takes the io pointer for a FILE.
void Flush(png_structp) {}

}  // namespace

std::string EncodePNG(const Bitmap& b) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return out;
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row(static_cast<std::size_t>((b.Width + 7) / 8));
  // No error callbacks were given, so a libpng error jumps back to this point. The partial output
  // in `out` is dropped and the caller gets an empty string. `row` is built before the setjmp so
  // that the jump does not cross its construction.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::string();
  }
  png_set_write_fn(png, &out, Write, Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(std::max(1, b.Width)), static_cast<png_uint_32>(std::max(1, b.Height)), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_compression_level(png, 6);
  for (int y = 0; y < std::max(1, b.Height); ++y) {
    std::fill(row.begin(), row.end(), 0);
    // A bitmap of height 0 still gets one row, left blank.
    if (y < b.Height) PackRow(b, y, row.data());
    for (png_byte& byte : row) byte = static_cast<png_byte>(~byte);  // in grey, 0 is black
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::expected<Bitmap, std::string> DecodePNG(std::string_view png) {
  auto grey = ReadGrey(png);
  if (!grey) return std::unexpected(grey.error());
  Bitmap b(grey->Width, grey->Height);
  // 127 is black and 128 is white, the same threshold as the dithering below uses.
  for (std::size_t i = 0; i < grey->Pixels.size(); ++i) b.Dots[i] = grey->Pixels[i] < 128 ? 1 : 0;
  return b;
}

std::expected<Bitmap, std::string> LogoFromPNG(std::string_view png, Paper paper) {
  auto grey = ReadGrey(png);
  if (!grey) return std::unexpected(grey.error());
  int w = Dots(paper);
  // A 1000 by 300 image on 576 dots gets 300 * 576 / 1000 = 172 rows. A 600 by 600 one would get
  // 576, so it is capped to 240 by 240. The floor of 1 keeps a very flat image from vanishing.
  int h = std::max(1, static_cast<int>(static_cast<long long>(grey->Height) * w / grey->Width));
  if (h > kLogoMaxHeight) {
    h = kLogoMaxHeight;
    w = std::max(1, static_cast<int>(static_cast<long long>(grey->Width) * h / grey->Height));
  }
  // Each dot the mean of the source pixels it covers (at least the nearest one).
  std::vector<int> level(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const int y0 = static_cast<int>(static_cast<long long>(y) * grey->Height / h);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * grey->Height / h));
    for (int x = 0; x < w; ++x) {
      const int x0 = static_cast<int>(static_cast<long long>(x) * grey->Width / w);
      // Shrinking 1000 pixels to 576 dots, dot 1 averages pixels 1 and 2. When enlarging, both
      // bounds can round to the same pixel, and x0 + 1 keeps the range, and so the divisor, from
      // being empty.
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * grey->Width / w));
      long long sum = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) sum += grey->Pixels[static_cast<std::size_t>(sy) * grey->Width + sx];
      }
      level[static_cast<std::size_t>(y) * w + x] = static_cast<int>(sum / ((y1 - y0) * (x1 - x0)));
    }
  }
  // Floyd and Steinberg's error diffusion: grey becomes a pattern of dots of the same darkness.
  Bitmap out(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int old = level[static_cast<std::size_t>(y) * w + x];
      const int now = old < 128 ? 0 : 255;
      if (now == 0) out.Set(x, y);
      // A level of 100 prints black and leaves an error of 100, of which the neighbours get 43,
      // 18, 31 and 6 after truncation. Shares that fall outside the image are dropped.
      const int err = old - now;
      auto spread = [&](int dx, int dy, int part) {
        const int nx = x + dx;
        const int ny = y + dy;
        if (nx >= 0 && nx < w && ny < h) level[static_cast<std::size_t>(ny) * w + nx] += err * part / 16;
      };
      // The four parts add up to 16, and they go only to dots not yet visited, so the scan must
      // run left to right and top to bottom.
      spread(1, 0, 7);
      spread(-1, 1, 3);
      spread(0, 1, 5);
      spread(1, 1, 1);
    }
  }
  return out;
}

std::expected<Bitmap, std::string> LoadLogo(const std::string& path, Paper paper) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot be opened: ") + std::strerror(errno));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LogoFromPNG(bytes, paper);
}

}  // namespace orvanta::ticket
