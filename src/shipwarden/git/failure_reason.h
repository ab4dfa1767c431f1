// Why a network command failed, read from git's error text: the host refused or asked for a
// credential, or could not be trusted (authentication); it could not be reached or the
// connection broke (network); anything else. git's messages are English unless a locale
// translates them; a translated message reads as `other`.
#pragma once

#include <iterator>
#include <string_view>

namespace shipwarden {

enum class FailureReason : unsigned char { authentication, network, other };
inline constexpr const char* failure_reasons[] = {"authentication", "network", "other"};
inline constexpr std::size_t failure_reason_count = std::size(failure_reasons);

inline const char* name_of(FailureReason reason) {
    return failure_reasons[static_cast<std::size_t>(reason)];
}

FailureReason classify_git_error(std::string_view err);

// What the host refused, when it refused what it was offered: the credential (a token, a
// deploy key) or, over ssh, its own host key was not the one pinned.
enum class Refusal : unsigned char { none, credential, host_key };
Refusal refusal_in(std::string_view err);

}  // namespace shipwarden
