#include "appserver/ServerMain.h"

#include <stdexcept>

namespace dv::appserver {

std::unique_ptr<RunningServer> StartServer(const ServerConfig&)
{
    throw std::runtime_error("not built yet");
}

ServerConfig EmbeddedConfig()
{
    return {};
}

} // namespace dv::appserver
