#pragma once

#include <QImage>
#include <QString>

namespace dv {

// Reads a 1-bit TIFF page kept in several strips, the strips decoded side by
// side on the machine's cores (a G4 strip can only be decoded row after row,
// but strips are independent). `out` is reused when it already has the
// page's size and format. Returns false, `out` then undefined, for any file
// it does not take: not a TIFF, not 1-bit, one strip, tiled, larger than
// `maxPixels` or 32767 a side, or anything libtiff finds fault with; the
// caller then reads the file its usual way.
bool ReadStripedBilevel(const QString& path, qint64 maxPixels, QImage& out);

} // namespace dv
