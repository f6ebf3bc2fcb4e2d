#pragma once

// QR codes: the symbol's modules, for the raster form of a code and for the preview of the printer's
// own one.

#include <optional>
#include <string_view>

#include "ticket/bitmap.h"

namespace orvanta::ticket {

/// The modules of the QR symbol of `data` (error correction level M, the version the data needs),
/// one dot a module, without the quiet zone; none when the data does not fit any version.
std::optional<Bitmap> QRModules(std::string_view data);

/// The dots a module takes on a paper `dots` wide so that a symbol of `modules` modules and its
/// quiet zone fill at most three quarters of it: 1 to 8.
int QRModuleDots(int modules, int dots);

}  // namespace orvanta::ticket
