#include "fake_applier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kelvra::netext::testing {

void ApplierJournal::add(std::string entry)
{
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
}

std::vector<std::string> ApplierJournal::snapshot()
{
    std::lock_guard lock(mutex);
    // Returns a copy taken under the lock, so callers can iterate it while appliers keep adding
    // entries.
    return entries;
}

std::size_t ApplierJournal::count(const std::string &entry)
{
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

FakeApplier::FakeApplier(std::shared_ptr<ApplierJournal> journal, std::string logFile)
    : journal_(std::move(journal))
    , logFile_(std::move(logFile))
{
}

FakeApplier::~FakeApplier()
{
    if (tun_ >= 0) {
        ::close(tun_);
    }
}

void FakeApplier::record(const std::string &entry)
{
    if (journal_) {
        journal_->add(entry);
    }
    if (!logFile_.empty()) {
        // The stream is opened and closed per entry, and endl flushes each line.
        std::ofstream(logFile_, std::ios::app) << entry << std::endl;
    }
}

NetworkApplier::Result FakeApplier::apply(const TunnelNetworkSettings &settings, uid_t extensionUid)
{
    record("apply " + settings.tunnelRemoteAddress);
    if (tun_ < 0) {
        tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq request {};
        request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
        // The kernel replaces %d with a free number and writes the chosen name back into ifr_name.
        std::strncpy(request.ifr_name, "ktest%d", IFNAMSIZ - 1);
        if (tun_ < 0 || ::ioctl(tun_, TUNSETIFF, &request) != 0
            || ::ioctl(tun_, TUNSETOWNER, static_cast<unsigned long>(extensionUid)) != 0) {
            // errno is saved first because close may overwrite it.
            const int err = errno;
            if (tun_ >= 0)
                ::close(tun_);
            tun_ = -1;
            return Result {-1, err, std::string("cannot create a TUN device: ") + std::strerror(err), {}};
        }
        device_ = request.ifr_name;
        if (journal_) {
            std::lock_guard lock(journal_->mutex);
            journal_->lastDevice = request.ifr_name;
        }
    }
    // The caller owns the duplicate, while tun_ stays open for later applies.
    return Result {::fcntl(tun_, F_DUPFD_CLOEXEC, 0), 0, {}, {}};
}

void FakeApplier::clear()
{
    record("clear");
    if (tun_ >= 0) {
        ::close(tun_);
        tun_ = -1;
    }
    device_.clear();
}

void FakeApplier::revertLeftovers()
{
    record("revertLeftovers");
}

} // namespace kelvra::netext::testing
