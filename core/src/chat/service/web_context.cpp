#include "chat/service/web_context.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "chat/service/reply_steps.h"
#include "launch_flags.h"
#include "settings/store.h"
#include "tools/registry.h"
#include "tools/untrusted.h"
#include "utf8.h"
#include "web_search/reader.h"
#include "web_search/reader_bound.h"

namespace tolvar::chat::service {

namespace {

using egress::FetchError;

constexpr std::string_view not_public = "Use an https address on the public internet.";
constexpr std::string_view page_unread = "The page could not be read.";

// A local model that will be offered its web tools searches for itself; a
// model that may use tools but is not offered them this turn (an ordinary
// turn never is) gets the search made for it, or the person's ask is lost.
bool searches_itself(Inner& in, const ReplyJob& job) {
    // A one-off model is never offered tools.
    if (job.model_override) return false;
    {
        std::shared_lock lock(in.tool_registry_mutex);
        if (!in.tool_registry.for_turn(true, job.agent).find("web_search")) return false;
    }
    auto basics = in.db->with_conn([&](db::Connection& conn) { return load_turn_basics(conn, job.thread_id); });
    if (!basics) return false;
    std::optional<ModelRefView> model;
    if (basics->thread.model_ref)
        model = ModelRefView::parse(*basics->thread.model_ref);
    else if (basics->assistant && basics->assistant->default_model_ref)
        model = ModelRefView::parse(*basics->assistant->default_model_ref);
    else if (basics->default_model)
        model = ModelRefView::parse(*basics->default_model);
    if (!model) return false;
    std::shared_ptr<const tools::ToolMarks> marks;
    {
        std::lock_guard lock(in.tool_marks_mutex);
        marks = in.tool_marks;
    }
    return !tools::model_may_use_tools(model->provider, model->model, marks.get());
}

std::optional<std::string> web_block(Inner& in, const ReplyJob& job, Emitter& emitter) {
    if (!job.search_web || !launch_flags::is_on(launch_flags::LaunchFeature::web_search)) return std::nullopt;
    if (job.web_offline) return tools::untrusted::for_model("web_search", web_offline_notice);
    auto transport = in.transport.get();
    if (is_stopped(job.stop) || !transport || !*transport) return std::nullopt;
    auto enabled = in.db->with_conn([](db::Connection& conn) { return settings::SettingsStore(conn).web_search_enabled(); });
    if (!enabled || !*enabled) return std::nullopt;
    if (searches_itself(in, job) || is_stopped(job.stop)) return std::nullopt;

    emitter.send(events::Phase{"searching"});
    // The transport masks the words before the question and the request;
    // the person's own words only rank the hits here.
    WebCapture capture(job.stop);
    auto fetched = (*transport)->fetch(egress::Request(egress::req::WebSearch{job.text, std::nullopt}), std::nullopt,
                                       capture);
    emitter.send(events::Phase{"preparing"});
    if (!fetched || capture.overran() || is_stopped(job.stop)) return std::nullopt;
    namespace reader = web_search::reader;
    const std::string body = utf8::lossy(capture.bytes());
    const auto hits = reader::rank_hits(job.text, reader::parse_results(reader::within_nesting(body)));
    if (hits.empty()) return std::nullopt;
    return tools::untrusted::for_model("web_search", reader::results_text(job.text, hits));
}

CoreError page_error(FetchError error) {
    switch (error) {
        case FetchError::NonHttpsUrl:
        case FetchError::HostNotAllowed: return CoreError(errors::InvalidSetting{"url", std::string(not_public)});
        case FetchError::Network:
        case FetchError::Stopped:
        case FetchError::TimedOut:
        case FetchError::Unreachable: return CoreError(errors::ModelOperation{std::string(web_offline_notice)});
        case FetchError::Blocked: return CoreError(errors::NetworkBlocked{});
        case FetchError::Declined: return CoreError(errors::ConsentDeclined{});
        case FetchError::Expired: return CoreError(errors::ConsentExpired{});
        case FetchError::LedgerUnwritable: return CoreError(errors::NetworkLedgerUnwritable{});
        default: return CoreError(errors::ModelOperation{std::string(page_unread)});
    }
}

}  // namespace

egress::Fetched<> WebCapture::chunk(std::string_view bytes) {
    seen_ += bytes.size();
    if (bytes_.size() < web_kept_bytes)
        bytes_.append(bytes.substr(0, std::min(web_kept_bytes - bytes_.size(), bytes.size())));
    if (overran()) return std::unexpected(FetchError::Stopped);
    return {};
}

std::optional<std::string> web_context(Inner& in, const ReplyJob& job, Emitter& emitter) {
    auto pages = join_page_blocks(job.pages);
    auto web = web_block(in, job, emitter);
    const bool has_pages = pages && !utf8::trim(*pages).empty();
    const bool has_web = web && !utf8::trim(*web).empty();
    if (has_pages && has_web) return fmt::format("{}\n\n{}", *pages, *web);
    if (has_pages) return pages;
    if (has_web) return web;
    return std::nullopt;
}

void gather_web_context(Inner& in, ReplyJob& job, Emitter& emitter) {
    if (job.agent) return;
    if (auto context = web_context(in, job, emitter)) job.page_text.set(std::move(*context));
}

Result<PageSource> fetch_page(Inner& in, std::string_view address) {
    const std::string trimmed(utf8::trim(address));
    auto transport = in.transport.get();
    if (!transport || !*transport)
        return std::unexpected(CoreError(errors::ModelOperation{"the page cannot be read on this computer"}));
    WebCapture capture;
    auto fetched = (*transport)->fetch(egress::Request(egress::req::PageFetch{trimmed}), std::nullopt, capture);
    if (!fetched) {
        // Our own stop at the ceiling is a page too big to read, not a lost connection.
        if (capture.overran()) return std::unexpected(CoreError(errors::ModelOperation{std::string(page_unread)}));
        return std::unexpected(page_error(fetched.error()));
    }
    namespace reader = web_search::reader;
    const std::string body = utf8::lossy(capture.bytes());
    const std::string_view page = reader::within_nesting(body);
    std::string text = reader::clean_page(page);
    if (utf8::trim(text).empty())
        return std::unexpected(CoreError(errors::ModelOperation{"the page had no readable text"}));
    return PageSource{capture.address().value_or(trimmed), reader::page_title(page), std::move(text)};
}

}  // namespace tolvar::chat::service
