/*
 * Stands in for the backend client in tests: send records each request, then answers from the
 * handler whose key equals the request's path exactly, or throws as an unreachable host would.
 * count and header read back what was recorded.
 */
#pragma once

// A backend that answers from a script and records every request.

#include "vpn/data/backend_client.h"

#include <functional>
#include <stdexcept>
#include <vector>

namespace testing_support {

class FakeBackend final : public kelvra::vpn::BackendClient {
public:
    using Handler = std::function<kelvra::vpn::BackendResponse(const kelvra::vpn::BackendRequest &)>;

    // Answers by path; a path without a handler fails like an unreachable host.
    std::map<std::string, Handler> routes;
    std::vector<kelvra::vpn::BackendRequest> requests;

    QCoro::Task<kelvra::vpn::BackendResponse> send(kelvra::vpn::BackendRequest request) override
    {
        // The request is recorded before the route lookup, so requests to unrouted paths still
        // show up in count.
        requests.push_back(request);
        auto route = routes.find(request.path);
        if (route == routes.end()) {
            throw std::runtime_error("connection refused");
        }
        co_return route->second(request);
    }

    std::size_t count(const std::string &path) const
    {
        std::size_t n = 0;
        for (const auto &request : requests) {
            n += request.path == path ? 1 : 0;
        }
        return n;
    }
};

inline kelvra::vpn::BackendResponse jsonResponse(int status, const std::string &text)
{
    return {status, kelvra::vpn::Json::parse(text)};
}

inline kelvra::vpn::BackendResponse textResponse(int status, const std::string &text)
{
    return {status, text};
}

// Returns the value of the first header whose name matches exactly, or "<absent>" when none does.
inline std::string header(const kelvra::vpn::BackendRequest &request, const std::string &name)
{
    for (const auto &[key, value] : request.headers) {
        if (key == name) {
            return value;
        }
    }
    return "<absent>";
}

} // namespace testing_support
