#pragma once

#include "viewer/ZoomMath.h"

#include <QString>
#include <cstdint>

namespace dv {

// Commands on the main window's image view (MainForm).
void ZoomTo(float factor);
void ZoomActualSize();
void ZoomToRubberBand();
void ZoomBack();
void ShowZoomPercent();

// The eight T2Panel buttons: each acts when `pressed` is true and first puts
// its button back up. Keys call them with true.
void c2ViewMode_Click(bool pressed);
void c2Zoom100_Click(bool pressed);
void c2ZoomMore_Click(bool pressed);
void c2ZoomLess_Click(bool pressed);
void c2Zoom1_Click(bool pressed);
void c2Zoom2_Click(bool pressed);
void c2Zoom3_Click(bool pressed);
void c2Rotate_Click(bool pressed);

// Mouse notifications of ImageX (button 1 left, 2 right; position in twips).
void ImageX_MouseDown(int button, int shift, float x, float y);
void ImageX_MouseMove(int button, int shift, float x, float y);
void ImageX_MouseUp(int button, int shift, float x, float y);

// Tooltips of the eight buttons, in strip order.
struct T2ButtonInfo {
    const char* name;
    int leftTwips;
    QString toolTip;
};
const T2ButtonInfo* T2Buttons(); // 8 entries

} // namespace dv
