#include "kelvra/netext/protocol.h"

namespace kelvra::netext {

Error serviceError(ServiceError code, std::string message)
{
    return Error {serviceErrorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

std::optional<ServiceError> serviceErrorOf(const Error &error)
{
    if (error.domain != serviceErrorDomain || error.code < static_cast<std::int64_t>(ServiceError::invalidRequest)
        || error.code > static_cast<std::int64_t>(ServiceError::limitReached)) {
        return std::nullopt;
    }
    return static_cast<ServiceError>(error.code);
}

} // namespace kelvra::netext
