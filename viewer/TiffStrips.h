#pragma once

#include <QImage>
#include <QString>

namespace dv {

// Reads a 1-bit TIFF page with libtiff directly. A page kept in several
// strips has its strips decoded side by side on the machine's cores (a G4
// strip can only be decoded row after row, but strips are independent); one
// kept in a single strip is decoded on the calling thread straight into its
// rows. G3 and G4 rows are written by a faster routine of our own. `out` is
// reused when it already has the page's size and format. Returns false,
// `out` then undefined, for any file it does not take: not a TIFF, not
// 1-bit, tiled, larger than `maxPixels` or 32767 a side, or anything libtiff
// finds fault with; the caller then reads the file its usual way. `page`
// is the page of a many-page file, 0 the first.
bool ReadBilevelTiff(const QString& path, qint64 maxPixels, QImage& out, int page = 0);

} // namespace dv
