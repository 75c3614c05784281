/*
 * Backs the sharing fixture: a scripted SharingApi and SharingEngine stand in for the backend and
 * the host, and feed the real SharingController and ShareRoute. Both fakes hold a reference to the
 * fixture and read its answer properties on every call, so QML can change the script between
 * steps. The fakes count calls, record revoked ids and emit observed so that property bindings
 * refresh. The fixture's members are constructed in declaration order, each one after the objects
 * it refers to.
 */
#include "features/sharing/tests/sharing_fixture.h"

#include "kelvra/async/task.h"

#include <stdexcept>

namespace kelvra::sharing::testing {

namespace {

// Every sharing status the fake API reports carries this same portal configuration.
ProviderConfig portal()
{
    ProviderConfig config;
    config.portalHost = "portal.example";
    config.portalPort = 443;
    config.uuid = "u-1";
    return config;
}

} // namespace

class SharingFixture::Api final : public SharingApi {
public:
    // The base class is given the fixture's client and an empty token provider; none of the
    // overrides below uses either.
    Api(SharingFixture &fixture)
        : SharingApi(fixture.unusedClient_, {})
        , f_(fixture)
    {
    }

    QCoro::Task<SharingOutcome> status() override
    {
        // A negative count means not sharing; it is the starting value and what stop() leaves
        // behind. Zero or more reports sharing with that many people, e.g. backendSharingWith(3)
        // gives a sharing status with 3.
        if (f_.backendPeople_ < 0) {
            co_return SharingOutcome {SharingResult::ok, SharingStatus::notSharing()};
        }
        co_return SharingOutcome {SharingResult::ok, SharingStatus {true, portal(), f_.backendPeople_}};
    }
    QCoro::Task<SharingOutcome> start(std::string) override
    {
        // The call is counted and observed is emitted before the answer is chosen, so failed
        // starts also show up in startCalls.
        ++f_.startCalls_;
        emit f_.observed();
        const QString answer = f_.startAnswer_;
        if (answer == QLatin1String("ok")) {
            // Reports sharing with zero people but leaves backendPeople_ unchanged, so a later
            // status() still answers from it.
            co_return SharingOutcome {SharingResult::ok, SharingStatus {true, portal(), 0}};
        }
        if (answer == QLatin1String("okWithoutConfig")) {
            co_return SharingOutcome {SharingResult::ok, SharingStatus::notSharing()};
        }
        if (answer == QLatin1String("alreadySharing")) {
            co_return SharingOutcome::of(SharingResult::alreadySharing);
        }
        if (answer == QLatin1String("noCapacity")) {
            co_return SharingOutcome::of(SharingResult::noCapacity);
        }
        if (answer == QLatin1String("notRegistered")) {
            co_return SharingOutcome::of(SharingResult::notRegistered);
        }
        // Any startAnswer outside the listed ones, including a misspelt one, falls through to
        // unreachable.
        co_return SharingOutcome::of(SharingResult::unreachable);
    }
    QCoro::Task<SharingOutcome> stop() override
    {
        ++f_.stopCalls_;
        // Resetting to -1 makes the next status() report not sharing.
        f_.backendPeople_ = -1;
        emit f_.observed();
        co_return SharingOutcome {SharingResult::ok, SharingStatus::notSharing()};
    }
    QCoro::Task<std::optional<std::vector<Invite>>> invites() override
    {
        ++f_.invitesCalls_;
        emit f_.observed();
        // Any other invitesAnswer, such as the default "list", returns the three seeded invites
        // plus any created since.
        if (f_.invitesAnswer_ == QLatin1String("unreachable")) {
            co_return std::nullopt;
        }
        if (f_.invitesAnswer_ == QLatin1String("empty")) {
            co_return std::vector<Invite> {};
        }
        // A copy: GCC 12 moves a member named in co_return.
        std::vector<Invite> listed = invites_;
        co_return listed;
    }
    QCoro::Task<std::vector<ShareLink>> links() override
    {
        // Any value but "empty" returns the seeded links plus those created since; the copy below
        // is taken for the same reason as in invites().
        if (f_.linksAnswer_ == QLatin1String("empty")) {
            co_return std::vector<ShareLink> {};
        }
        std::vector<ShareLink> listed = links_;
        co_return listed;
    }
    QCoro::Task<std::optional<Invite>> createInvite() override
    {
        // The code stays empty unless createdWithCode is set, so QML can cover an invite that
        // comes back without one. Each call appends another invite with the same id, so revoking
        // "i-new" marks every one of them.
        Invite invite {"i-new", "", false, false, std::nullopt};
        if (f_.createdWithCode_) {
            invite.code = "KLV-7Q4M-2XPA-9KDF";
        }
        invites_.push_back(invite);
        co_return invite;
    }
    QCoro::Task<std::optional<ShareLink>> createLink() override
    {
        // Like createInvite(), each call appends a link with the same id.
        ShareLink link {"l-new", "", false, "https://links.example.net/s/7Q4M2XPA9KDF#key=Zm9vYmFyYmF6"};
        links_.push_back(link);
        co_return link;
    }
    QCoro::Task<bool> revokeInvite(std::string id) override { co_return revoke(id, true); }
    QCoro::Task<bool> revokeLink(std::string id) override { co_return revoke(id, false); }

private:
    bool revoke(const std::string &id, bool invitation)
    {
        // The id is recorded and observed is emitted even when revoking fails, so tests can check
        // which id was tried.
        f_.revoked_ = QString::fromStdString(id);
        emit f_.observed();
        if (!f_.revokeSucceeds_) {
            return false;
        }
        if (invitation) {
            for (auto &invite : invites_) {
                // Flags only ever turn on: each entry with a matching id is marked and the others
                // keep their flag. An id that matches nothing still returns true.
                invite.revoked = invite.revoked || invite.id == id;
            }
        } else {
            for (auto &link : links_) {
                link.revoked = link.revoked || link.id == id;
            }
        }
        return true;
    }

    SharingFixture &f_;
    std::vector<Invite> invites_ {{"i-1", "Anna", true, false, std::nullopt}, {"i-2", "", false, false, std::nullopt},
        {"i-3", "Ben", false, true, std::nullopt}};
    std::vector<ShareLink> links_ {{"l-1", "", false, std::nullopt}, {"l-2", "Old laptop", true, std::nullopt}};
};

class SharingFixture::Engine final : public SharingEngine {
public:
    explicit Engine(SharingFixture &fixture)
        : f_(fixture)
    {
    }
    QCoro::Task<> start(ProviderConfig) override
    {
        // The exception is thrown inside the coroutine, so it reaches whoever awaits the task
        // rather than the plain caller of start().
        if (f_.hostRefuses_) {
            throw std::runtime_error("SHARING_FAILED: the engine cannot run this configuration");
        }
        co_return;
    }
    // Stopping the host completes at once and never fails.
    QCoro::Task<> stop() override { co_return; }

private:
    SharingFixture &f_;
};

// The members' declaration order fixes construction: the client and preferences exist before the
// Api, and the Api and Engine exist before the controller and route that take references to them.
// Destruction runs in reverse. The route's country callback always answers "DE".
SharingFixture::SharingFixture(QObject *parent)
    : QObject(parent)
    , api_(std::make_unique<Api>(*this))
    , engine_(std::make_unique<Engine>(*this))
    , controller_(std::make_unique<SharingController>(*api_, *engine_, preferences_))
    , route_(std::make_unique<ShareRoute>(*controller_, *api_, [] { return std::string("DE"); }))
{
    // Forwarding changed to observed makes every property that notifies on observed, including
    // sharing, re-read whenever the controller changes.
    connect(controller_.get(), &SharingController::changed, this, &SharingFixture::observed);
}

SharingFixture::~SharingFixture() = default;

void SharingFixture::backendSharingWith(int people)
{
    // The count is stored before the refresh starts, so status() answers with it from then on. The
    // refresh task is detached and not awaited.
    backendPeople_ = people;
    async::detach(controller_->refresh());
}

} // namespace kelvra::sharing::testing
