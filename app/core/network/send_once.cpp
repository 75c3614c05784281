#include "core/network/send_once.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <algorithm>
#include <cstring>

namespace kelvra::app::network {

namespace {

// A request body that can be read once and never rewound.
class OneShotBody final : public QIODevice {
public:
    OneShotBody(QByteArray data, QObject *parent)
        : QIODevice(parent)
        , data_(std::move(data))
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return data_.size() - offset_ + QIODevice::bytesAvailable(); }
    // Qt asks for this only to send the request again.
    bool reset() override { return false; }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        if (offset_ >= data_.size()) {
            return -1; // the end of the body
        }
        const qint64 count = std::min<qint64>(max, data_.size() - offset_);
        if (count > 0) {
            std::memcpy(out, data_.constData() + offset_, std::size_t(count));
            offset_ += count;
        }
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 offset_ = 0;
};

} // namespace

QNetworkReply *sendOnce(
    QNetworkAccessManager &manager, QNetworkRequest request, const QByteArray &method, const QByteArray &body)
{
    // Streamed, not copied into a buffer Qt could rewind; the length tells the server where it ends.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    auto *device = new OneShotBody(body, nullptr);
    QNetworkReply *reply = manager.sendCustomRequest(request, method, device);
    device->setParent(reply);
    return reply;
}

} // namespace kelvra::app::network
