#pragma once

// Sends one HTTP request through Qt exactly once. Qt's HTTP layer sends a request again by itself
// when the server closes the connection without answering (GET, POST and DELETE alike, up to
// four times), so a request the server acted on could be acted on again, or its outcome read from
// a second, different answer. Here the body (an empty one too) goes out as a stream that cannot be
// rewound: the only time Qt rewinds a request body is to send it again, so such a resend fails
// instead, and a dropped connection reaches the caller as one transport error.

#include <QByteArray>
#include <QNetworkRequest>

class QNetworkAccessManager;
class QNetworkReply;

namespace kelvra::app::network {

// `method` is any method but HEAD (whose answer Qt reads without a body only through head()).
QNetworkReply *sendOnce(
    QNetworkAccessManager &manager, QNetworkRequest request, const QByteArray &method, const QByteArray &body = {});

} // namespace kelvra::app::network
