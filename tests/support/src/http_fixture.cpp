/*
 * Serves the fixture's HTTP/1.1 exchanges. Each accepted socket is kept in sockets_ and read on
 * readyRead, and a partial request waits in a "buffer" property on the socket until the header
 * block and Content-Length body bytes have all arrived. A complete request is parsed, appended to
 * requests_ and passed to the handler. Depending on the response, the socket is aborted, left open
 * with no reply, or sent a reply with Content-Length and Connection: close and then disconnected.
 * The destructor aborts and deletes every kept socket.
 */
#include "kelvra/testing/http_fixture.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace kelvra::testing {

// Header names match without regard to case, and the first match wins; an absent header gives an
// empty array.
QByteArray FixtureRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

FixtureResponse FixtureResponse::json(int status, const QByteArray &body)
{
    return FixtureResponse {Kind::answer, status, {{"Content-Type", "application/json"}}, body};
}

FixtureResponse FixtureResponse::text(int status, const QByteArray &body)
{
    return FixtureResponse {Kind::answer, status, {{"Content-Type", "text/plain"}}, body};
}

FixtureResponse FixtureResponse::dropConnection()
{
    // The status is never sent: onReadable returns before building a status line for drop and
    // hang.
    return FixtureResponse {Kind::drop, 0, {}, {}};
}

FixtureResponse FixtureResponse::never()
{
    return FixtureResponse {Kind::hang, 0, {}, {}};
}

HttpFixture::HttpFixture(Handler handler, const QString &address, quint16 port)
    : handler_(std::move(handler))
{
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { onConnection(); });
    const QHostAddress host(address);
    // A non-loopback address is never listened on, so listening() then reports false.
    if (host.isLoopback()) {
        server_.listen(host, port);
    }
}

HttpFixture::~HttpFixture()
{
    server_.close();
    for (auto *socket : sockets_) {
        socket->abort();
        delete socket;
    }
}

void HttpFixture::onConnection()
{
    while (auto *socket = server_.nextPendingConnection()) {
        // Detached from the server, the socket is owned through sockets_, which the destructor
        // deletes.
        socket->setParent(nullptr);
        sockets_.push_back(socket);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
    }
}

void HttpFixture::onReadable(QTcpSocket *socket)
{
    // Bytes from earlier readyRead calls are kept on the socket itself, so several connections can
    // each be part-way through a request.
    QByteArray buffered = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffered);
    const int headerEnd = buffered.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    FixtureRequest request;
    // Splitting on '\n' alone leaves a '\r' on each line, which trimmed() removes below.
    const auto lines = buffered.left(headerEnd).split('\n');
    const auto requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    request.url = QUrl(QString::fromLatin1(request.target));
    request.path = request.url.path();
    qsizetype length = 0;
    for (int i = 1; i < lines.size(); ++i) {
        const auto line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        auto name = line.left(colon).trimmed();
        auto value = line.mid(colon + 1).trimmed();
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            length = value.toLongLong();
        }
        request.headers.emplace_back(name, value);
    }
    // Example: with "\r\n\r\n" found at 40 and Content-Length 5, the body spans bytes 44 to 48, so
    // 49 bytes are needed; with fewer, the buffer is kept and the next readyRead tries again.
    if (buffered.size() < headerEnd + 4 + length) {
        return;
    }
    request.body = buffered.mid(headerEnd + 4, length);
    socket->setProperty("buffer", QByteArray());
    requests_.push_back(request);

    // Without a handler, every request gets a 404.
    const FixtureResponse response = handler_ ? handler_(request) : FixtureResponse::text(404, "no handler");
    if (response.kind == FixtureResponse::Kind::drop) {
        socket->abort();
        return;
    }
    if (response.kind == FixtureResponse::Kind::hang) {
        // The socket stays open with no reply, so the client waits until its own timeout or until
        // the fixture is destroyed.
        return;
    }
    // The reason phrase is always "Status"; only the code varies.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
    for (const auto &[name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    // For HEAD, Content-Length still gives the body's size, but the body is not sent.
    const bool head = request.method == "HEAD";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head) {
        out += response.body;
    }
    socket->write(out);
    socket->flush();
    // Connection: close plus the disconnect means each connection carries one request.
    socket->disconnectFromHost();
}

} // namespace kelvra::testing
