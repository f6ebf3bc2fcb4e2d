/*
 * Makes QR symbols with libqrencode and works out how large their modules may be printed.
 */
#include "ticket/qr.h"

#include <qrencode.h>

#include <algorithm>
#include <string>

namespace orvanta::ticket {

std::optional<Bitmap> QRModules(std::string_view data) {
  if (data.empty()) return std::nullopt;
  const std::string bytes(data);
  QRcode* code = QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   0, QR_ECLEVEL_M);
  if (code == nullptr) return std::nullopt;
  Bitmap out(code->width, code->width);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the low bit is the colour; the others tell what the module is part of.
      if ((code->data[y * code->width + x] & 1) != 0) out.Set(x, y);
    }
  }
  QRcode_free(code);
  return out;
}

int QRModuleDots(int modules, int dots) {
  // A 57-module symbol on 384 dots gets 288 / 65 = 4.
  const int fit = (dots * 3 / 4) / (modules + 8);  // four modules of quiet zone on either side
  return std::clamp(fit, 1, 8);
}

}  // namespace orvanta::ticket
