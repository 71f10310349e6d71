/*
 * Holds a failure's code and its text, also as UTF-8.
 */
#include "server/ServerError.h"

namespace dv {

// what_ converts description_, so description_ must stay declared first.
ServerError::ServerError(uint32_t code, QString description)
    : code_(code), description_(std::move(description)), what_(description_.toUtf8())
{
}

const char* ServerError::what() const noexcept
{
    return what_.constData();
}

} // namespace dv
