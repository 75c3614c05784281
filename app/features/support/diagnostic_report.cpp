/*
 * Builds the support report's text and the operating-system line it carries. render joins the
 * present fields in a fixed order, one per line, and skips absent ones. setEgress copies both
 * egress legs in, and copyWith replaces only the note. currentOsText reads os-release, capped at
 * 16 KiB, and the kernel release from uname; linuxOsText takes PRETTY_NAME from that text, removes
 * quotes and escapes, and keeps only printable characters.
 */
#include "features/support/diagnostic_report.h"

#include <QString>
#include <cstdio>
#include <fstream>
#include <sys/utsname.h>
#include <vector>

namespace kelvra::support {

namespace {

constexpr std::size_t osReleaseCap = 16 * 1024;
constexpr std::size_t valueCap = 120;

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Printable characters only, at most valueCap bytes (never cutting a UTF-8 sequence).
std::string printable(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            continue;
        }
        out.push_back(c);
    }
    if (out.size() > valueCap) {
        std::size_t cut = valueCap;
        // Steps back over UTF-8 continuation bytes so the cut lands on the start of a character;
        // e.g. a two-byte character at bytes 119 and 120 is cut at 119, dropping both bytes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out.resize(cut);
    }
    // Trimming comes after the cut, so a value cut just after a space loses that space too.
    return trimmed(out);
}

// One os-release value: quotes removed and shell escapes undone.
std::string unquoted(std::string_view value)
{
    // Strips only one matching pair of quotes; a value opening with a double quote and closing
    // with a single one keeps both.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash is dropped and the next character is kept as it is, so a backslash before a
        // quote yields the quote alone; a lone trailing backslash stays.
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        out.push_back(value[i]);
    }
    return out;
}

std::string prettyName(std::string_view osRelease)
{
    std::string name;
    std::size_t start = 0;
    while (start < osRelease.size()) {
        auto end = osRelease.find('\n', start);
        if (end == std::string_view::npos) {
            end = osRelease.size();
        }
        const std::string line = trimmed(osRelease.substr(start, end - start));
        constexpr std::string_view key = "PRETTY_NAME=";
        // Only lines that begin with the key count, and when the key appears twice the later line
        // wins.
        if (line.rfind(key, 0) == 0) {
            name = printable(unquoted(std::string_view(line).substr(key.size())));
        }
        start = end + 1;
    }
    return name;
}

std::string readCapped(const char *path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    // Reads at most 16 KiB; gcount shrinks the buffer to what was read, so an empty or unreadable
    // file gives an empty string.
    std::string text(osReleaseCap, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

std::string twoDigits(long long value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02lld", value);
    return buffer;
}

} // namespace

DiagnosticReport DiagnosticReport::copyWith(std::optional<std::string> newNote) const
{
    DiagnosticReport copy = *this;
    copy.note = std::move(newNote);
    return copy;
}

void DiagnosticReport::setEgress(const EgressResult &result)
{
    ipv4Address = result.ipv4Leg.ip;
    ipv4Country = result.ipv4Leg.loc;
    ipv6Address = result.ipv6Leg.ip;
    ipv6Country = result.ipv6Leg.loc;
}

std::string clockText(std::chrono::seconds duration)
{
    // Negative durations show as 00:00:00; e.g. 3725 s gives 01:02:05, and 360000 s gives
    // 100:00:00.
    const long long total = duration.count() < 0 ? 0 : duration.count();
    return twoDigits(total / 3600) + ":" + twoDigits(total / 60 % 60) + ":" + twoDigits(total % 60);
}

std::string DiagnosticReport::render() const
{
    std::vector<std::string> lines;
    lines.push_back("Kelvra " + version + " (" + build + ") · " + os);
    lines.push_back("Time zone: " + timeZone + " · " + "Locale: " + locale);
    if (!profileId) {
        lines.emplace_back("Connected: no");
    } else {
        std::string line = "Connected: " + *profileId;
        if (region) {
            line += " (" + *region + ")";
        }
        if (connectedFor) {
            line += " · " + clockText(*connectedFor);
        }
        lines.push_back(std::move(line));
    }
    if (tunnelMbps) {
        char speed[64];
        std::snprintf(speed, sizeof speed, "%.1f", *tunnelMbps);
        lines.push_back(std::string("Tunnel speed: ") + speed + " Mbps");
    }
    if (ipv4Address || ipv6Address) {
        // A missing IPv4 address reads "none" and a missing IPv6 address reads "no route out"; the
        // line appears when either address is known.
        std::string v4 = ipv4Address ? *ipv4Address + (ipv4Country ? " " + *ipv4Country : "") : "none";
        std::string v6 = ipv6Address ? *ipv6Address + (ipv6Country ? " " + *ipv6Country : "") : "no route out";
        lines.push_back("Egress: v4 " + v4 + " · v6 " + v6);
    }
    // A note made only of blanks is left out; otherwise an empty line sets it apart from the facts
    // above.
    const std::string trimmedNote = note ? trimmed(*note) : std::string();
    if (!trimmedNote.empty()) {
        lines.emplace_back();
        lines.push_back("Note: " + trimmedNote);
    }
    std::string text;
    // Lines are joined by single newlines, with none at the end.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            text += "\n";
        }
        text += lines[i];
    }
    return text;
}

std::string linuxOsText(std::string_view osRelease, std::string_view kernelRelease)
{
    std::string name = prettyName(osRelease);
    // A text without PRETTY_NAME falls back to "Linux"; e.g. PRETTY_NAME="Example OS 1" and kernel
    // 6.1 give "linux Example OS 1, kernel 6.1".
    if (name.empty()) {
        name = "Linux";
    }
    std::string text = "linux " + name;
    const std::string kernel = printable(kernelRelease);
    if (!kernel.empty()) {
        text += ", kernel " + kernel;
    }
    return text;
}

std::string currentOsText()
{
    std::string osRelease = readCapped("/etc/os-release");
    if (osRelease.empty()) {
        osRelease = readCapped("/usr/lib/os-release");
    }
    utsname names {};
    // When uname fails the kernel stays empty, and the kernel part is then left out of the text.
    const std::string kernel = uname(&names) == 0 ? std::string(names.release) : std::string();
    return linuxOsText(osRelease, kernel);
}

} // namespace kelvra::support
