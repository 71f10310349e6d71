#pragma once

#include <QByteArray>
#include <QImage>

namespace dv::appserver {

// Encodes a page as TIFF with libtiff: a 1-bit image as CCITT Group 4 (white
// is zero-bit "min-is-white" as scanners write it), 8-bit grey and colour
// images with Deflate. `dpi` goes into the resolution tags. Empty on failure.
QByteArray EncodeTiff(const QImage& image, int dpi);

} // namespace dv::appserver
