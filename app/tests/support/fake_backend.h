#pragma once

// A backend that answers from a script and records every request.

#include "features/vpn/data/rest_body.h"
#include "kelvra/system/bounded_json.h"

#include <QUrlQuery>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

namespace testing_support {

using kelvra::vpn::Json;
using kelvra::vpn::RestRequest;
using kelvra::vpn::RestResponse;

inline std::string pathOf(const RestRequest &request)
{
    return request.url.path(QUrl::FullyEncoded).toStdString();
}

class FakeBackend final : public kelvra::vpn::RestClient {
public:
    using Handler = std::function<RestResponse(const RestRequest &)>;

    // Answers by path; a path without a handler fails like an unreachable host.
    std::map<std::string, Handler> routes;
    std::vector<RestRequest> requests;

    QCoro::Task<RestResponse> send(RestRequest request) override
    {
        requests.push_back(request);
        auto route = routes.find(pathOf(request));
        if (route == routes.end()) {
            throw std::runtime_error("connection refused");
        }
        co_return route->second(request);
    }

    std::size_t count(const std::string &path) const
    {
        std::size_t n = 0;
        for (const auto &request : requests) {
            n += pathOf(request) == path ? 1 : 0;
        }
        return n;
    }
};

// An answer as the REST client hands it over: a 2xx body decoded when it is JSON, else kept
// as text; other statuses keep the text only.
inline RestResponse textResponse(int status, const std::string &text)
{
    RestResponse response;
    response.status = status;
    response.text = text;
    if (response.isSuccessful() && !text.empty()) {
        response.body = kelvra::json::parseBounded<Json>(text);
        if (response.body.is_discarded()) {
            response.body = text;
        }
    }
    return response;
}

inline RestResponse jsonResponse(int status, const std::string &text)
{
    return textResponse(status, text);
}

inline RestResponse emptyResponse(int status)
{
    return textResponse(status, "");
}

inline std::string header(const RestRequest &request, const std::string &name)
{
    for (const auto &[key, value] : request.headers) {
        if (key.compare(QByteArray::fromStdString(name), Qt::CaseInsensitive) == 0) {
            return value.toStdString();
        }
    }
    return "<absent>";
}

inline std::string bodyText(const RestRequest &request)
{
    if (!request.body) {
        return "<none>";
    }
    if (const auto *json = std::get_if<Json>(&*request.body)) {
        return json->dump();
    }
    return std::get<std::string>(*request.body);
}

inline std::vector<std::pair<std::string, std::string>> queryOf(const RestRequest &request)
{
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto &[name, value] : QUrlQuery(request.url).queryItems(QUrl::FullyDecoded)) {
        items.emplace_back(name.toStdString(), value.toStdString());
    }
    return items;
}

} // namespace testing_support
