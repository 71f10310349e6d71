#include "app/SessionState.h"

namespace dv {

SessionState Session;

void ClearPatientState()
{
}

} // namespace dv
