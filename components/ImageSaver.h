#pragma once

#include <QImage>
#include <QString>
#include <functional>

namespace dv {

class ImageX;

// Saves the shown image to a file the user picks: PNG, TIFF, JPEG or PDF (a
// PDF page carries the trace footer). Created for one save, dropped after.
class ImageSaver {
public:
    void SaveImage(ImageX& view);
};

// The proposed file name without folder and extension: "HN<hn> VN-<number>
// <caption>" (AN- for an admission), without characters file systems refuse.
QString ProposedFileBase();

// The formats offered, as file-dialog filters in this order.
QString SaveImageFilters();
// The format ("png", "tiff", "jpeg", "pdf") for a file name, falling back to
// the chosen filter; empty when neither names one.
QString SaveFormatFor(const QString& fileName, const QString& selectedFilter);
// Writes the file in one piece (an existing file is replaced only when the
// new one is complete); false with `error` filled on failure.
bool WriteImageFile(const QImage& image, const QString& path, const QString& format, const QString& footer,
                    double imageDpi, QString& error);

// Test seam: while set, called instead of the file dialog with the proposed
// name; returns the chosen path (empty for Cancel) and may set the filter.
using SaveFileNameHandler = std::function<QString(const QString& proposed, QString& selectedFilter)>;
void SetSaveFileNameHandler(SaveFileNameHandler handler);

} // namespace dv
