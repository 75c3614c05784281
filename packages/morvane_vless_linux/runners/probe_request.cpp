#include "probe_request.h"

#include <QUrl>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvane_vless_linux {

namespace {

// Gives the easy handle to curl_easy_cleanup on every return path.
struct CurlDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};

// The body is not needed: its first piece ends the transfer.
size_t stopAtBody(char *, size_t, size_t, void *)
{
    return 0;
}

} // namespace

bool isProbeUrl(const std::string &url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && !parsed.scheme().isEmpty() && !parsed.host().isEmpty();
}

ProbeAnswer measureThroughHttpProxy(
    const std::string &url, int proxyPort, std::chrono::milliseconds limit, const std::optional<ProxyAccount> &account)
{
    ProbeAnswer answer;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        answer.error = "the request could not be prepared";
        return answer;
    }
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
    // An empty no-proxy list keeps a no_proxy variable in the environment from sending the request
    // around the proxy.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "");
    if (account) {
        curl_easy_setopt(curl.get(), CURLOPT_PROXYUSERNAME, account->user.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PROXYPASSWORD, account->password.c_str());
    }
    // Through a tunnel, so that the proxy's own answer (to CONNECT) and the page's are apart.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPPROXYTUNNEL, 1L);
    // URLs with any other scheme fail.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Timeouts then work without signals, so the probe can run on any thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // A new connection each time, so every measurement includes connecting through the proxy.
    curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FRESH_CONNECT, 1L);
    // The limit covers the whole transfer, including the proxy's CONNECT.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, stopAtBody);

    // The measured span covers connecting, CONNECT, any TLS handshake and the request, and it ends
    // at the headers because the body is cut off.
    const auto begin = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(curl.get());
    const auto end = std::chrono::steady_clock::now();
    long proxyStatus = 0;
    // The status of the proxy's answer to CONNECT, kept apart from the page's status.
    curl_easy_getinfo(curl.get(), CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
    if (proxyStatus == 502 || proxyStatus == 503 || proxyStatus == 504) {
        answer.error = "the proxy could not reach the server (HTTP " + std::to_string(proxyStatus) + ")";
        return answer;
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // A write error with a status set means the transfer was cut at the body, which counts as an
    // answer. An answer with no body ends with CURLE_OK.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && status != 0)) {
        answer.error = curl_easy_strerror(result);
        return answer;
    }
    answer.status = status;
    answer.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(end - begin).count();
    return answer;
}

// Binds port 0 on loopback so the kernel picks a port, reads that port back, and closes the
// socket. Another process may take the port before the caller binds it.
std::optional<int> freeLocalPort()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return std::nullopt;
    }
    const int one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::optional<int> port;
    if (::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(socket);
    return port;
}

} // namespace morvane_vless_linux
