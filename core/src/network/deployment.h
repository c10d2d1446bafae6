// The hosts this build trusts by name: the maker's download, support and
// crash-report servers and the model hub's domains. They are values of the
// deployment, set here once (or overridden at configure time) and read by
// the allow-list; nothing else in the code names a host.
#pragma once

#include <string_view>

#ifndef TOLVAR_DOWNLOAD_HOST
#define TOLVAR_DOWNLOAD_HOST "download.tolvar.app"
#endif
#ifndef TOLVAR_SUPPORT_HOST
#define TOLVAR_SUPPORT_HOST "support.tolvar.app"
#endif
#ifndef TOLVAR_CRASH_REPORT_HOST
#define TOLVAR_CRASH_REPORT_HOST "crash.tolvar.app"
#endif
#ifndef TOLVAR_SUPPORT_MAILBOX
#define TOLVAR_SUPPORT_MAILBOX "support@tolvar.app"
#endif
#ifndef TOLVAR_MODEL_HUB_DOMAIN
#define TOLVAR_MODEL_HUB_DOMAIN "huggingface.co"
#endif
#ifndef TOLVAR_MODEL_HUB_SHORT_DOMAIN
#define TOLVAR_MODEL_HUB_SHORT_DOMAIN "hf.co"
#endif

namespace tolvar::network {

struct DeploymentHosts {
    std::string_view download_server;
    std::string_view support_server;
    std::string_view crash_report_server;
    std::string_view model_hub_domain;
    std::string_view model_hub_short_domain;
};

inline constexpr DeploymentHosts build_hosts{
    TOLVAR_DOWNLOAD_HOST, TOLVAR_SUPPORT_HOST, TOLVAR_CRASH_REPORT_HOST, TOLVAR_MODEL_HUB_DOMAIN,
    TOLVAR_MODEL_HUB_SHORT_DOMAIN,
};

// Where crash notes the person mails from their own mail program go.
inline constexpr std::string_view support_mailbox = TOLVAR_SUPPORT_MAILBOX;

}  // namespace tolvar::network
