#include "viewer/Wiring.h"

namespace dv {

void WireSearch(frmMain&)
{
}

} // namespace dv
