#include "viewer/Wiring.h"

namespace dv {

void WireDocuments(frmMain&)
{
}

} // namespace dv
