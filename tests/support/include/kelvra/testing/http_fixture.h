#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests of the backend clients. Each request is handed
// to the test's handler, which answers with a status, headers and body, or drops the connection
// (no status: a transport error for the client), or never answers.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <utility>
#include <vector>

class QTcpSocket;

namespace kelvra::testing {

struct FixtureRequest {
    QByteArray method;
    QByteArray target; // path and query, as sent
    QString path;
    QUrl url; // the target as a URL (query readable with QUrlQuery)
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const;
};

struct FixtureResponse {
    enum class Kind { answer, drop, hang };
    Kind kind = Kind::answer;
    int status = 200;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static FixtureResponse json(int status, const QByteArray &body);
    static FixtureResponse text(int status, const QByteArray &body);
    static FixtureResponse dropConnection();
    static FixtureResponse never();
};

class HttpFixture : public QObject {
public:
    using Handler = std::function<FixtureResponse(const FixtureRequest &)>;

    // Listens on 127.0.0.1 on a free port, or on the given loopback address and port.
    explicit HttpFixture(Handler handler = {}, const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    bool listening() const { return server_.isListening(); }
    ~HttpFixture() override;

    void setHandler(Handler handler) { handler_ = std::move(handler); }
    quint16 port() const { return server_.serverPort(); }
    QString origin() const
    {
        return QStringLiteral("http://%1:%2").arg(server_.serverAddress().toString()).arg(port());
    }
    const QList<FixtureRequest> &requests() const { return requests_; }
    void clearRequests() { requests_.clear(); }

private:
    void onConnection();
    void onReadable(QTcpSocket *socket);

    QTcpServer server_;
    Handler handler_;
    QList<FixtureRequest> requests_;
    QList<QTcpSocket *> sockets_;
};

} // namespace kelvra::testing
