#include "features/support/http_stream.h"

#include "kelvra/async/task.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <optional>
#include <string>

namespace kelvra::support {

void Cancellation::cancel()
{
    if (cancelled_) {
        return;
    }
    cancelled_ = true;
    auto handlers = std::move(handlers_);
    handlers_.clear();
    for (auto &handler : handlers) {
        handler();
    }
}

void Cancellation::onCancel(std::function<void()> handler)
{
    if (cancelled_) {
        handler();
        return;
    }
    handlers_.push_back(std::move(handler));
}

namespace {

using Done = async::detail::Latch<std::optional<std::string>>; // nullopt: success; else the failure

struct Transfer {
    QPointer<QNetworkReply> reply;
    std::function<bool(const QByteArray &)> onChunk;
    std::shared_ptr<Done> done = Done::create();
    bool connected = false; // the request went out: the connection (and its TLS) is up
    bool headSeen = false;
    bool finished = false;

    // Ends the transfer once; nothing more is read. The waiting coroutine resumes from the event
    // loop, never inside a signal of the reply it is about to abort and delete.
    void finish(std::optional<std::string> failure)
    {
        if (finished) {
            return;
        }
        finished = true;
        if (reply) {
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
        }
        QTimer::singleShot(0, [latch = done, failure = std::move(failure)] { latch->resolve(failure); });
    }

    // False when the head has not come yet or refused the transfer.
    bool headAccepted()
    {
        if (headSeen) {
            return true;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            return false;
        }
        headSeen = true;
        if (status.toInt() != 200) {
            finish("HTTP " + std::to_string(status.toInt()));
            return false;
        }
        return true;
    }

    void deliver(const QByteArray &chunk)
    {
        if (!chunk.isEmpty() && onChunk && !onChunk(chunk)) {
            finish(std::nullopt);
        }
    }
};

} // namespace

QCoro::Task<> streamGet(TimerSource &timers, QUrl url, StreamOptions options)
{
    auto manager = std::make_unique<QNetworkAccessManager>();
    auto transfer = std::make_shared<Transfer>();
    transfer->onChunk = std::move(options.onChunk);
    // A plain GET: Qt reports when the request has gone out (the connection is up), which the
    // connection limit needs; a bodiless send-once request gets no such report.
    transfer->reply = manager->get(QNetworkRequest(url));
    QNetworkReply *reply = transfer->reply;

    // The connection limit covers the connect alone; a slow answer after it is the caller's
    // overall limit to judge.
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [transfer] { transfer->connected = true; });
    auto connectTimer = timers.singleShot(options.connectLimit, [transfer] {
        if (!transfer->connected && !transfer->headSeen) {
            transfer->finish(std::string("The connection timed out."));
        }
    });
    if (options.cancellation) {
        options.cancellation->onCancel([transfer] { transfer->finish(std::string("The transfer was cancelled.")); });
    }

    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [transfer] { transfer->headAccepted(); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [transfer] {
        if (transfer->finished || !transfer->headAccepted()) {
            return;
        }
        transfer->deliver(transfer->reply->readAll());
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [transfer] {
        if (transfer->finished) {
            return;
        }
        auto *current = transfer->reply.data();
        const bool accepted = transfer->headAccepted();
        if (transfer->finished) {
            return;
        }
        if (!accepted || current->error() != QNetworkReply::NoError) {
            transfer->finish(current->errorString().toStdString());
            return;
        }
        transfer->deliver(current->readAll());
        transfer->finish(std::nullopt);
    });

    auto failure = co_await transfer->done->wait();
    connectTimer.reset();
    // The client is closed forcibly, on success and on failure.
    if (transfer->reply) {
        if (!transfer->reply->isFinished()) {
            transfer->reply->abort();
        }
        transfer->reply->deleteLater();
    }
    manager.release()->deleteLater();
    if (failure) {
        throw FetchError(*failure);
    }
}

} // namespace kelvra::support
