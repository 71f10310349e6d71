#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVector>

namespace dv {

// Encodes a page as TIFF with libtiff: a 1-bit image as CCITT Group 4 (white
// is zero-bit "min-is-white" as scanners write it), 8-bit grey and colour
// images with Deflate. `dpi` goes into the resolution tags. The pixels are
// kept in strips of `rowsPerStrip` rows; 0 means strips of about 8 KB of
// pixels. Empty on failure.
QByteArray EncodeTiff(const QImage& image, int dpi, int rowsPerStrip = 0);
// The same written to the file `fileName`; false on failure.
bool WriteTiff(const QImage& image, int dpi, const QString& fileName, int rowsPerStrip = 0);
// A many-page TIFF of `pages`, each encoded as above.
QByteArray EncodeTiffPages(const QVector<QImage>& pages, int dpi, int rowsPerStrip = 0);
bool WriteTiffPages(const QVector<QImage>& pages, int dpi, const QString& fileName, int rowsPerStrip = 0);

} // namespace dv
