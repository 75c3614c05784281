/*
 * Maps a uid to the share its limits count against, asking the system's user database through
 * getpwuid_r.
 */
#include "limit_shares.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kelvra::netext {

bool hasSystemAccount(uid_t uid)
{
    // sysconf returns -1 when no size limit is known; 16384 bytes is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd *found = nullptr;
    return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

uid_t limitShareOf(uid_t uid, const AccountCheck &hasAccount)
{
    // An empty AccountCheck keeps every uid as its own share.
    if (uid == 0 || !hasAccount || hasAccount(uid)) {
        return uid;
    }
    return accountlessShare;
}

} // namespace kelvra::netext
