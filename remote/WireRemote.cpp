#include "viewer/Wiring.h"

namespace dv {

void WireRemote(frmMain&)
{
}

} // namespace dv
