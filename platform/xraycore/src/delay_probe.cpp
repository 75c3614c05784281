/*
 * Times one HTTP or HTTPS request made with libcurl through a local HTTP or SOCKS proxy. The clock
 * runs from just before the transfer until the blank line that closes the first response headers
 * with a status of 200 or more. onHeader records the status and that moment in an Exchange on the
 * caller's stack. onBody ends the transfer at its first body piece, and curl reports that as a
 * write error, which is accepted. A gateway status the proxy gives about itself on CONNECT becomes
 * an error text instead of a time.
 */
#include "delay_probe.h"

#include <algorithm>
#include <curl/curl.h>
#include <mutex>

namespace kelvra::xraycore {
namespace {

using Clock = std::chrono::steady_clock;

// Filled by onHeader during one transfer. answered means something only once headersDone is true.
struct Exchange {
    long status = 0;
    bool headersDone = false;
    Clock::time_point answered;
};

std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *user)
{
    auto &exchange = *static_cast<Exchange *>(user);
    const std::string_view line(data, size * count);
    // Every status line overwrites status, so a final status replaces an interim 100 Continue. The
    // status is the three characters after the first space: "HTTP/1.1 204 No Content" gives 204,
    // and a status line with no space gives 0.
    if (line.rfind("HTTP/", 0) == 0) {
        const auto space = line.find(' ');
        exchange.status
            = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    } else if ((line == "\r\n" || line == "\n") && !exchange.headersDone && exchange.status >= 200) {
        // Only the first blank line after a status of 200 or more is timed, so the blank line
        // closing an interim 1xx block is skipped.
        exchange.headersDone = true;
        exchange.answered = Clock::now();
    }
    // Returning the full byte count accepts the header. Any other count would make curl abort the
    // transfer.
    return size * count;
}

// The body is not needed: the first piece of it ends the transfer.
std::size_t onBody(char *, std::size_t, std::size_t, void *)
{
    return 0;
}

bool isGatewayFailure(long status)
{
    return status == 502 || status == 503 || status == 504;
}

} // namespace

DelayResult measureThroughProxy(const std::string &url, const ProxyEndpoint &proxy, std::chrono::milliseconds limit)
{
    static std::once_flag curlReady;
    // curl_global_init must run once in the process before any easy handle is made. call_once
    // makes concurrent first probes share that one call.
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    DelayResult result;
    CURL *curl = curl_easy_init();
    if (!curl) {
        result.error = "cannot make an HTTP request";
        return result;
    }
    // An IPv6 literal contains ':' and is bracketed so the port stays separable, e.g. host ::1
    // with port 1080 gives [::1]:1080.
    const std::string host
        = proxy.endpoint.host.find(':') != std::string::npos ? "[" + proxy.endpoint.host + "]" : proxy.endpoint.host;
    // The socks5h scheme lets the proxy resolve the server's name, so no local lookup adds to the
    // measured time.
    const std::string proxyUrl = std::string(proxy.kind == ProxyEndpoint::Kind::socks ? "socks5h://" : "http://") + host
        + ":" + std::to_string(proxy.endpoint.port);
    Exchange exchange;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxyUrl.c_str());
    if (!proxy.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
    // Through an HTTP proxy every request is tunnelled, so a status the proxy gives about itself is
    // the CONNECT answer and never mistaken for the server's.
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, proxy.kind == ProxyEndpoint::Kind::http ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // An empty NOPROXY list sends every host through the proxy, whatever no_proxy the environment
    // holds.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Each probe opens a new connection and keeps none, so a reused connection cannot shorten a
    // later measurement.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    const auto started = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    long connectStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    curl_easy_cleanup(curl);

    if (isGatewayFailure(connectStatus)) {
        result.error = "the local proxy could not reach the server (HTTP " + std::to_string(connectStatus) + ")";
        return result;
    }
    // CURLE_WRITE_ERROR is the normal end caused by onBody, but it counts only once headersDone
    // was reached. When curl left the error buffer empty, curl's text for the code is used.
    if (!exchange.headersDone || (code != CURLE_OK && code != CURLE_WRITE_ERROR)) {
        result.error = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
        return result;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(exchange.answered - started);
    // An answer under one millisecond still reports 1, so a success is never confused with 0 or
    // the default -1.
    result.milliseconds = std::max<std::int64_t>(1, elapsed.count());
    return result;
}

} // namespace kelvra::xraycore
