#include "app/StartUp.h"

namespace dv {

bool StartUp()
{
    return false;
}

} // namespace dv
