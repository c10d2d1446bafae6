// How every export record is read: members in any order, undeclared ones
// skipped whole, a repeated one refused, missing ones settled in declared
// order; or the array form, values by position, unless the cursor takes
// records as objects only.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "memory/export/json_io.h"

namespace tolvar::memory::exports::detail {

// One declared member of a record R. The order in the table decides which missing member is
// reported first.
template <class R>
struct Field {
    std::string_view key;
    bool required;  // a missing member refuses the record
    // Reads the value at the cursor into the record; a plain function pointer, so text_field and
    // optional_text_field fit once given their member.
    Read<> (*read)(Cursor&, R&);
};

// M is a pointer to the std::string member to fill, fixed at compile time. A null is refused here,
// while optional_text_field accepts it.
template <class R, auto M>
Read<> text_field(Cursor& in, R& r) {
    auto s = in.string();
    if (!s) return std::unexpected(s.error());
    r.*M = std::move(*s);
    return {};
}

template <class R, auto M>
Read<> optional_text_field(Cursor& in, R& r) {
    auto s = in.optional_string();
    if (!s) return std::unexpected(s.error());
    r.*M = std::move(*s);
    return {};
}

template <class R>
Read<R> read_record(Cursor& in, std::string_view name, std::span<const Field<R>> fields) {
    // Value-initialised, so a member that is absent and not required keeps its default.
    R record{};
    const int c = in.peek();
    if (c == '{') {
        if (auto o = in.open(); !o) return std::unexpected(o.error());
        std::vector<bool> seen(fields.size(), false);
        // key would refuse a closing brace, so an empty object is handled apart; its required
        // members are still checked below.
        if (in.peek() == '}') {
            in.consume();
        } else {
            while (true) {
                auto key = in.key();
                if (!key) return std::unexpected(key.error());
                // Ends equal to fields.size() for an undeclared key.
                std::size_t i = 0;
                while (i < fields.size() && fields[i].key != *key) ++i;
                // Refused before the second value is read. Undeclared keys may repeat, as they are
                // not tracked.
                if (i < fields.size() && seen[i])
                    return std::unexpected(in.error(fmt::format("duplicate field `{}`", *key)));
                if (auto c = in.colon(); !c) return std::unexpected(c.error());
                if (i < fields.size()) {
                    seen[i] = true;
                    if (auto r = fields[i].read(in, record); !r) {
                        // A name set deeper down is kept, so the innermost member is the one
                        // reported.
                        if (r.error().member.empty()) r.error().member = fields[i].key;
                        return std::unexpected(r.error());
                    }
                } else if (auto s = in.skip_value(); !s) {
                    return std::unexpected(s.error());
                }
                auto end = in.next_or_end('}');
                if (!end) return std::unexpected(end.error());
                if (*end) break;
            }
        }
        in.close();
        // Runs after the closing brace, since members may come in any order.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && fields[i].required) return std::unexpected(in.missing(fields[i].key));
        return record;
    }
    if (c < 0) return std::unexpected(in.error("EOF while parsing a value"));
    return std::unexpected(in.invalid_type(fmt::format("struct {}", name)));
}

}  // namespace tolvar::memory::exports::detail
