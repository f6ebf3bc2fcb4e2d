#pragma once

// PNG images in and out: the preview as a one-bit PNG, and a logo read from a PNG file, scaled to the
// paper and dithered to one bit.

#include <expected>
#include <string>
#include <string_view>

#include "ticket/bitmap.h"
#include "ticket/ticket.h"

namespace orvanta::ticket {

/// `b` as a PNG of one-bit grey: black dots black, paper white.
std::string EncodePNG(const Bitmap& b);

/// The black dots of a PNG made by `EncodePNG` (or any PNG: a pixel darker than half is black); an
/// error for bytes that are not a readable PNG.
std::expected<Bitmap, std::string> DecodePNG(std::string_view png);

/// The logo of the PNG `png` for `paper`: transparent parts are paper, the image is scaled to the
/// paper's width (and at most 240 dots tall, keeping its proportions) and dithered to one bit.
std::expected<Bitmap, std::string> LogoFromPNG(std::string_view png, Paper paper);
/// The same for the PNG file at `path`; the error says why the file cannot be used (without the path).
std::expected<Bitmap, std::string> LoadLogo(const std::string& path, Paper paper);

}  // namespace orvanta::ticket
