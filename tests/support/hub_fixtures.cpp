/*
 * Fills the placeholders of a stored hub answer from files held in memory, so its digests and
 * sizes agree with the bytes a test serves. hub_fixture walks the text once, copying what lies
 * between placeholders and hashing file contents through sha256_hex.
 */
#include "support/hub_fixtures.h"


#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/temp_dir.h"

namespace tolvar::testing {

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string hub_fixture_path(const std::string& name) { return std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/hub/" + name; }

std::string hub_fixture(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string text = read_file(hub_fixture_path(name));
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto sha = text.find("@sha256:", at);
        const auto size = text.find("\"@size:", at);
        // npos is the largest size_t, so min picks the nearer placeholder and gives npos only when
        // neither kind is left.
        const auto next = std::min(sha, size);
        if (next == std::string::npos) break;
        const bool is_sha = next == sha;
        const auto name_start = next + (is_sha ? 8 : 7);
        const auto name_end = text.find('@', name_start);
        const std::string file = text.substr(name_start, name_end - name_start);
        const auto found = files.find(file);
        out += text.substr(at, next - at);
        if (is_sha) {
            out += found != files.end() ? sha256_hex(found->second) : std::string(64, '0');
            at = name_end + 1;
        } else {
            out += found != files.end() ? std::to_string(found->second.size()) : "1";
            // Both quotes go, so the size ends up as a JSON number: "@size:a@" for a file of 120
            // bytes becomes 120 without quotes.
            at = name_end + 2;  // the closing '@' and quote
        }
    }
    return out + text.substr(at);
}

}  // namespace tolvar::testing
