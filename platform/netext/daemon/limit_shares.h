#pragma once

// Whose share a peer's connections and stored configurations count against. Each user with an
// account on this machine has a share of their own; every uid without one (such as the
// subordinate uids a member maps in user namespaces of their own) counts as one user together,
// so holding many uids gains no more than holding one.

#include <functional>
#include <sys/types.h>

namespace kelvra::netext {

using AccountCheck = std::function<bool(uid_t)>;

// Whether the system's user database knows the uid.
bool hasSystemAccount(uid_t uid);

// The share every uid without an account counts against.
inline constexpr uid_t accountlessShare = static_cast<uid_t>(-2);

// The uid itself when it has an account (or is root), else accountlessShare.
uid_t limitShareOf(uid_t uid, const AccountCheck &hasAccount);

} // namespace kelvra::netext
