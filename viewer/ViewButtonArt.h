#pragma once

#include <QPixmap>

namespace dv {

// The pictures of the image-view buttons, drawn with lines and shapes so that
// they never depend on which symbols the installed fonts carry.
enum class ViewPicture {
    Pan,        // mouse mode: drag to pan (an open hand)
    RectZoom,   // mouse mode: mark a rectangle to zoom (dashed frame, magnifier)
    ActualSize, // 1:1
    ZoomIn,     // magnifier with +
    ZoomOut,    // magnifier with -
    WholePage,  // a whole page inside the view
    FullWidth,  // a page stretched between two side arrows
    FullScreen, // four corners pushed outwards
    Rotate      // a quarter-turn arrow
};

// A square button picture `size` pixels wide on a rounded tile; the
// highlighted version has a lighter tile.
QPixmap DrawViewPicture(ViewPicture picture, int size, bool highlighted = false);

} // namespace dv
