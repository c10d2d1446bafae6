// tolvar-core privacy: the privacy filters on the text given on standard
// input, printed as JSON: the secret scan, redaction, identifying-value
// masking and outbound masking (with known names as arguments).
#include <iostream>
#include <iterator>

#include "command.h"
#include "privacy/id_values.h"
#include "privacy/outbound_mask.h"
#include "privacy/tier1.h"
#include "privacy/tier2.h"
#include "utf8.h"

namespace tolvar::tool {
namespace cmd_privacy {
namespace {

json::Value scan(const std::string& text) {
    auto found = tier1::scan(text);
    if (!found) return nullptr;
    json::Value j = json::Value::object();
    j["detector"] = std::string(found->detector);
    j["kind"] = std::string(json_name(found->kind));
    return j;
}

json::Value redact(const std::string& text) {
    auto r = tier2::scan_and_redact(text);
    json::Value j = json::Value::object();
    j["text"] = r.text;
    j["flags"] = json::Value::array();
    for (const auto& f : r.flags) {
        json::Value o = json::Value::object();
        o["label"] = std::string(f.label);
        o["personalData"] = f.personal_data;
        o["start"] = f.start;
        o["end"] = f.end;
        o["outStart"] = f.out_start;
        o["outEnd"] = f.out_end;
        j["flags"].push_back(o);
    }
    j["segments"] = json::Value::array();
    for (const auto& s : r.segments) j["segments"].push_back({s.out_start, s.out_end, s.src_start, s.src_end});
    return j;
}

json::Value mask(const std::string& text, const Args& names) {
    auto m = outbound_mask::OutboundMask::with_names(names);
    json::Value j = json::Value::object();
    j["text"] = m.mask_text(text);
    // The values are printed on purpose: this is a developer's look at what
    // a request would hide, and the tool never logs.
    j["entries"] = json::Value::array();
    for (const auto& e : m.entries()) j["entries"].push_back({{"placeholder", e.placeholder}, {"value", e.value}});
    return j;
}

const ToolCommand privacy_command{
    "privacy", "scan | redact | idmask | mask [NAME…]  (the text on standard input)", [](const Args& args) {
        if (args.empty()) return usage_error("privacy");
        const std::string& what = args[0];
        if (what != "scan" && what != "redact" && what != "idmask" && what != "mask") return usage_error("privacy");
        std::string raw((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::string text = utf8::lossy(raw);
        if (what == "scan") print(scan(text));
        else if (what == "redact") print(redact(text));
        else if (what == "idmask") print(json::Value(tier2::id_values::mask_identifying_values(text)));
        else print(mask(text, Args(args.begin() + 1, args.end())));
        return 0;
    }};

}  // namespace
}  // namespace cmd_privacy
}  // namespace tolvar::tool
