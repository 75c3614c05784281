#pragma once

// DNS without systemd-resolved: resolv.conf replaced while the tunnel is up and put back after.

#include "applied_state.h"
#include "kelvra/system/unique_fd.h"

#include <filesystem>
#include <string>

namespace kelvra::netext {

// How the file stands now: a link, a regular file with its bytes and mode, or nothing.
int captureResolvConf(const std::filesystem::path &path, ResolvConfBackup &backup);

// Whether programs that read the file (following a link) ask resolved's local stub.
bool resolvConfUsesResolvedStub(const std::filesystem::path &path);

std::string renderResolvConf(const PlannedDns &dns);

// Replaces the file (a link is replaced, never written through); 0 or an errno value.
int writeResolvConf(const std::filesystem::path &path, const std::string &content);

// Puts content back in place of what stands at path now, in one step; displaced is what it
// replaced (existed false when nothing was there). The replaced file stays beside path, at
// displacedResolvConfPath(path), until forgetDisplacedResolvConf: until what it holds is recorded,
// it is what a restore (a restart's too) gives back. A regular file it replaced stays open in
// displacedFile when one is given: a writer that had it open may still be writing into it.
// 0 or an errno value.
int putResolvConfBack(const std::filesystem::path &path, const std::string &content, ResolvConfBackup &displaced,
    UniqueFd *displacedFile = nullptr);
std::filesystem::path displacedResolvConfPath(const std::filesystem::path &path);
void forgetDisplacedResolvConf(const std::filesystem::path &path);

// Whether path is still the file we wrote: ours, mode 0644, with exactly that content.
bool isWrittenResolvConf(const std::filesystem::path &path, const std::string &written);

// Puts the backup back, but only while the file still holds what we wrote: a file someone else
// rewrote since is theirs and stays (changedSince is then set). A displaced file not yet
// forgotten is newer than the backup and goes back itself, in its place. 0 or an errno value.
int restoreResolvConf(
    const std::filesystem::path &path, const ResolvConfBackup &backup, const std::string &written, bool &changedSince);

} // namespace kelvra::netext
