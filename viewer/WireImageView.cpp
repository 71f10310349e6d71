#include "viewer/Wiring.h"

namespace dv {

void WireImageView(frmMain&)
{
}

} // namespace dv
